# shellcheck shell=bash
# confset: one update on the road from the command line to the registry file,
# read back, then a string value, and the file they leave, with every CR LF
# line end shown as \r\n. Sourced by scripts/demo.sh.
heading "confset: store registry values, read them back, and look at the file they leave"
demo confset -s 'SOFTWARE\Norvane\Quillon=SpuNum' integer 75
demo confset -g 'SOFTWARE\Norvane\Quillon=SpuNum' integer
demo confset -s 'SOFTWARE\Norvane\Quillon=Label' string 'Rack 7'
demo confset -g 'SOFTWARE\Norvane\Quillon=Label' string
# The file's CR LF line ends, made visible.
demo sed 's/\r$/\\r\\n/' /var/dozadive/registry.ini
