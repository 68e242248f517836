#!/bin/sh
# Makes a key pair and a signature salt for a warning service: OUTDIR/service.key
# (X25519 secret key, 64 hexadecimal characters, readable only by the owner),
# OUTDIR/service.pub (its public key) and OUTDIR/sign.salt (32 hexadecimal
# characters). Run at build time; nothing it makes belongs in the repository.
set -eu
out=$1
mkdir -p "$out"
der=$(mktemp)
trap 'rm -f "$der"' EXIT
umask 077
openssl genpkey -algorithm X25519 -outform DER -out "$der"
hex() { tail -c 32 | od -An -tx1 -v | tr -d ' \n'; }
openssl pkey -inform DER -in "$der" -outform DER | hex >"$out/service.key.tmp"
openssl pkey -inform DER -in "$der" -pubout -outform DER | hex >"$out/service.pub.tmp"
openssl rand -hex 16 | tr -d '\n' >"$out/sign.salt.tmp"
for f in service.key service.pub sign.salt; do
  [ "$(wc -c <"$out/$f.tmp")" -eq "$( [ $f = sign.salt ] && echo 32 || echo 64)" ] || { echo "make_warn_keys: bad $f" >&2; exit 1; }
  mv "$out/$f.tmp" "$out/$f"
done
