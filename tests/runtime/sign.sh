#!/bin/sh
# sign.sh CERTDIR SIGNER IN OUT [tamper]: signs IN with SIGNER's certificate
# into OUT; with "tamper", one byte of the signed file's DOS stub is changed.
set -eu
certs=$1 signer=$2 in=$3 out=$4
rm -f "$out"
osslsigncode sign -certs "$certs/$signer.crt" -key "$certs/$signer.key" -h sha256 -n "Test fixture" \
  -in "$in" -out "$out" >/dev/null
if [ "${5:-}" = tamper ]; then
  printf 'X' | dd of="$out" bs=1 seek=80 conv=notrunc 2>/dev/null
fi
