#!/usr/bin/env bash
# Makes the PKCS#12 files of the certificate-store tests in folder $1 with the openssl tool:
#   NAME.p12 (password $2, "pw" when not given) for each leaf below, plus a file with the CA certificate
#   too, one without its key and one that is no PKCS#12 file.
set -euo pipefail
out=$1
pass=${2:-pw}
mkdir -p "$out/newcerts"
cd "$out"
: > index.txt
echo 01 > serial
cat > ca.conf <<CONF
[ca]
default_ca = d
[d]
dir = $out
database = $out/index.txt
serial = $out/serial
new_certs_dir = $out/newcerts
default_md = sha256
policy = p
unique_subject = no
[p]
commonName = supplied
[client]
extendedKeyUsage = clientAuth
[server]
extendedKeyUsage = serverAuth
[any]
extendedKeyUsage = anyExtendedKeyUsage
[none]
basicConstraints = CA:FALSE
CONF
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj "/CN=Test Root CA" -days 30 2>/dev/null
soon=$(date -u -d '+10 days' +%Y%m%d%H%M%SZ)
past=$(date -u -d '-10 days' +%Y%m%d%H%M%SZ)
yesterday=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
tomorrow=$(date -u -d '+1 day' +%Y%m%d%H%M%SZ)

# name key-kind extension start end
leaf() {
  local name=$1 kind=$2 ext=$3 start=$4 end=$5
  case "$kind" in
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" 2>/dev/null ;;
    ec) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" 2>/dev/null ;;
    ed25519) openssl genpkey -algorithm ED25519 -out "$name.key" 2>/dev/null ;;
    dsa) openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.param 2>/dev/null
         openssl genpkey -paramfile dsa.param -out "$name.key" 2>/dev/null ;;
  esac
  openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr" 2>/dev/null
  openssl ca -batch -config ca.conf -cert ca.crt -keyfile ca.key -in "$name.csr" -out "$name.crt" \
    -startdate "$start" -enddate "$end" -extensions "$ext" -notext -rand_serial 2>/dev/null
  openssl pkcs12 -export -inkey "$name.key" -in "$name.crt" -passout pass:$pass -out "$name.p12"
}
now=$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)
leaf rsa-client rsa client "$now" "$soon"
leaf ec-plain ec none "$now" "$soon"
leaf ed-client ed25519 client "$now" "$soon"
leaf dsa-client dsa client "$now" "$soon"
leaf server-only rsa server "$now" "$soon"
leaf any-purpose ec any "$now" "$soon"
leaf expired ec client "$past" "$yesterday"
leaf not-yet ec client "$tomorrow" "$soon"
leaf second ec client "$now" "$soon"
openssl pkcs12 -export -inkey rsa-client.key -in rsa-client.crt -certfile ca.crt -passout pass:$pass -out with-ca.p12
openssl pkcs12 -export -nokeys -in rsa-client.crt -passout pass:$pass -out no-key.p12
head -c 600 /dev/urandom > garbage.p12
