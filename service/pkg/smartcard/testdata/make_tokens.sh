#!/usr/bin/env bash
# Makes two SoftHSM2 tokens in folder $1 (SOFTHSM2_CONF=$1/softhsm2.conf):
#   "many" (PIN 1111): 25 certificate objects, no private key;
#   "pair" (PIN $2, 2222 when not given): one RSA certificate "pair.crt" with its private key.
set -euo pipefail
out=$1
pin=${2:-2222}
module=/usr/lib/softhsm/libsofthsm2.so
mkdir -p "$out/tokens"
cd "$out"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$out" > softhsm2.conf
export SOFTHSM2_CONF=$out/softhsm2.conf
softhsm2-util --init-token --free --label many --pin 1111 --so-pin 0000 >/dev/null
softhsm2-util --init-token --free --label pair --pin "$pin" --so-pin 0000 >/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out many.key 2>/dev/null
for i in $(seq 1 25); do
  openssl req -x509 -key many.key -subj "/CN=many-$i" -days 30 -outform DER -out "many-$i.der" 2>/dev/null
  id=$(printf '%02x' "$i")
  pkcs11-tool --module "$module" --token-label many --login --pin 1111 \
    --write-object "many-$i.der" --type cert --id "$id" --label "many-$i" >/dev/null 2>&1
done
openssl req -x509 -newkey rsa:2048 -nodes -keyout pair.key -subj "/CN=card-user" -days 30 -out pair.crt 2>/dev/null
openssl x509 -in pair.crt -outform DER -out pair.der
openssl pkey -in pair.key -outform DER -out pair.key.der
pkcs11-tool --module "$module" --token-label pair --login --pin "$pin" \
  --write-object pair.der --type cert --id 01 --label card-user >/dev/null 2>&1
pkcs11-tool --module "$module" --token-label pair --login --pin "$pin" \
  --write-object pair.key.der --type privkey --id 01 --label card-user >/dev/null 2>&1
