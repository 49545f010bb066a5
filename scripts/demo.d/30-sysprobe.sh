# sysprobe: a sample firmware image of a Vantix 8400 (model number 84 in the
# OEM structure of an SMBIOS table) stands at /dev/mem, the sample model-name
# file at /usr/dozadive/etc/sysid.dat. The command names the model, prints
# the bare number, and records it for the two products that read it.
"$BUILD/tests/sysprobe/make_firmware_image" "$DEMO_ROOT/vantix-8400.img" smbios:0xF0400:0xF1000:84
export DEMO_MEM="$DEMO_ROOT/vantix-8400.img"
cp sysprobe/sysid.dat "$DEMO_ROOT/etc/sysid.dat"
demo "$BUILD/sysprobe/sysprobe"
demo "$BUILD/sysprobe/sysprobe" -i
demo "$BUILD/sysprobe/sysprobe" -w
demo "$BUILD/confset/confset" -g 'SOFTWARE\Norvane\Quillon=SpuNum' integer
demo "$BUILD/confset/confset" -g 'SOFTWARE\Norvane\Pathmark=SpuNum' integer
