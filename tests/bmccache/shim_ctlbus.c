/* The bus half of the test build of the management access library: the
   daemon names libctlbus.so.1 as needed, so it must be there to load. */
int bmccache_shim_ctlbus_present = 1;
