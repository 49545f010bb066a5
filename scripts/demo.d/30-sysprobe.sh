# shellcheck shell=bash
# sysprobe: a sample firmware image of a Vantix 8400 (model number 84 in the
# OEM structure of an SMBIOS table) stands at /dev/mem, the sample model-name
# file at /usr/dozadive/etc/sysid.dat. The command names the model, prints
# the bare number, and records it for the two products that read it.
# Sourced by scripts/demo.sh.
heading "sysprobe: identify the machine from its firmware tables and record its model number"
"$BUILD/tests/sysprobe/make_firmware_image" "$DEMO_ROOT/vantix-8400.img" smbios:0xF0400:0xF1000:84
export DEMO_MEM="$DEMO_ROOT/vantix-8400.img"
cp sysprobe/sysid.dat "$DEMO_ROOT/etc/sysid.dat"
echo "(/dev/mem is a generated SMBIOS image of a Vantix 8400, model number 84;"
echo " /usr/dozadive/etc/sysid.dat is the sample model-name file sysprobe/sysid.dat)"
demo sysprobe
demo sysprobe -i
demo sysprobe -w
demo confset -g 'SOFTWARE\Norvane\Quillon=SpuNum' integer
demo confset -g 'SOFTWARE\Norvane\Pathmark=SpuNum' integer
