# confset: one update on the road from the command line to the registry file,
# read back, then a string value, and the file they leave, with every CR LF
# line end shown as \r\n.
demo "$BUILD/confset/confset" -s 'SOFTWARE\Norvane\Quillon=SpuNum' integer 75
demo "$BUILD/confset/confset" -g 'SOFTWARE\Norvane\Quillon=SpuNum' integer
demo "$BUILD/confset/confset" -s 'SOFTWARE\Norvane\Quillon=Label' string 'Rack 7'
demo "$BUILD/confset/confset" -g 'SOFTWARE\Norvane\Quillon=Label' string
printf '\n$ cat /var/dozadive/registry.ini   # CR LF shown as \\r\\n\n'
sed 's/\r$/\\r\\n/' "$DEMO_ROOT/var/registry.ini"
