#!/bin/sh
# Generates the test certificates (maker release, maker development, stranger)
# and their thumbprints into $1. Nothing here is ever committed.
set -eu
out=$1
mkdir -p "$out"
for name in maker dev stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=Test ${name} signer" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$out/$name.key" -out "$out/$name.crt" 2>/dev/null
  for alg in sha1 sha256; do
    openssl x509 -in "$out/$name.crt" -noout -fingerprint -"$alg" | sed 's/.*=//; s/://g' > "$out/$name.$alg"
  done
done
