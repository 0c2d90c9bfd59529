#!/usr/bin/env bash
# The signing round trip through scripts/sign, for real: a throwaway CA, a
# code-signing certificate and a time-stamping certificate made with openssl
# for this run; handover.exe signed with a PKCS#12 file (time-stamped by a
# server on the loopback interface) and with a key on a SoftHSM token;
# each signature verified against that CA, removed again to give the unsigned
# bytes back, and re-attached from the detached signature to give the signed
# bytes back; the signed program run under Wine. And the refusals: a wrong
# password, a CA that did not issue the certificate, a file signed already,
# a missing key. The password never shows: not in the output, not in
# osslsigncode's arguments or environment.
#
#   tests/release/sign-test.sh [HANDOVER_EXE]   (default: build/windows/handover.exe)
#
# Needs osslsigncode, openssl, python3, softhsm2, libengine-pkcs11-openssl and
# opensc (scripts/lib.sh installs them), and Wine for the run of the signed file.
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
unsigned="$(realpath -m -- "${1:-$repo/build/windows/handover.exe}")"
work="$repo/build/sign-test"
rm -rf "$work"
mkdir -p "$work/pki" "$work/tmp" "$work/spy"
cd "$work" || exit 1

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAIL: $*"
}
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
    local description="$1"
    shift
    if "$@"; then pass; else fail "$description"; fi
}
not() { ! "$@"; }

[ -f "$unsigned" ] || {
    echo "FAIL: no handover.exe at $unsigned"
    exit 1
}

# ---- The throwaway PKI -------------------------------------------------------
pki="$work/pki"
cat >"$pki/extensions.cnf" <<'EOF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[time_stamping]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
make_ca() { # name
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/$1.key" -out "$pki/$1.crt" -days 2 \
        -subj "/CN=Handover test $1" -config "$pki/extensions.cnf" -extensions ca 2>/dev/null
}
make_leaf() { # name, extensions section
    openssl req -new -newkey rsa:2048 -nodes -keyout "$pki/$1.key" -out "$pki/$1.csr" \
        -subj "/CN=Handover test $1" 2>/dev/null &&
        openssl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
            -days 2 -out "$pki/$1.crt" -extfile "$pki/extensions.cnf" -extensions "$2" 2>/dev/null
}
make_ca ca && make_ca other-ca && make_leaf signer code_signing && make_leaf tsa time_stamping || {
    echo "FAIL: the throwaway certificates could not be made"
    exit 1
}
# Blanks, quotes and shell characters: the password must pass through whole.
password='pa ss "w$rd" ;`x`'\''\'
printf '%s' "$password" >"$pki/password"
openssl pkcs12 -export -in "$pki/signer.crt" -inkey "$pki/signer.key" -certfile "$pki/ca.crt" \
    -name signer -out "$pki/signer.p12" -passout "file:$pki/password" || {
    echo "FAIL: the PKCS#12 file could not be made"
    exit 1
}
rm "$pki/password"

# ---- osslsigncode, watched ---------------------------------------------------
# A stand-in first on PATH records each call's arguments, its environment and
# the mode of the file given to -readpass, then runs the real osslsigncode.
real_osslsigncode=$(command -v osslsigncode)
cat >"$work/spy/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/spy/arguments"
env >>"$work/spy/environment"
previous=""
for argument in "\$@"; do
    [ "\$previous" = -readpass ] && stat -c '%a' "\$argument" >>"$work/spy/password-modes"
    previous="\$argument"
done
exec "$real_osslsigncode" "\$@"
EOF
chmod +x "$work/spy/osslsigncode"

# sign NAME ARGUMENTS...: scripts/sign with the spy and a private TMPDIR; its
# output in NAME.out, its status in $status.
sign() {
    local name="$1"
    shift
    PATH="$work/spy:$PATH" TMPDIR="$work/tmp" bash "$repo/scripts/sign" "$@" >"$work/$name.out" 2>&1
    status=$?
}
no_password_in() { ! grep -qF -- "$password" "$@"; }
tmp_is_empty() { [ -z "$(ls -A "$work/tmp")" ]; }

# ---- A time-stamp server on the loopback interface --------------------------
cat >"$pki/tsa.cnf" <<EOF
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = $pki/tsa-serial
crypto_device = builtin
signer_cert = $pki/tsa.crt
certs = $pki/ca.crt
signer_key = $pki/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
echo 01 >"$pki/tsa-serial"
python3 "$repo/tests/release/timestamp-server.py" "$pki/tsa.cnf" "$work/tsa-port" 2>"$work/tsa.err" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null' EXIT
for _ in $(seq 100); do
    [ -s "$work/tsa-port" ] && break
    sleep 0.1
done
tsa_url="http://127.0.0.1:$(cat "$work/tsa-port" 2>/dev/null)/"
# osslsigncode would send a query for the loopback address through a proxy
# named in the environment.
export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"

# ---- PKCS#12, time-stamped: the round trip ----------------------------------
signed="$work/p12/handover.exe"
HANDOVER_SIGN_PASSWORD="$password" sign p12 --pkcs12 "$pki/signer.p12" --ca "$pki/ca.crt" \
    --timestamp "$tsa_url" --timestamp-ca "$pki/ca.crt" "$unsigned" "$signed"
check "PKCS#12 signing ended with $status: $(cat "$work/p12.out")" [ "$status" -eq 0 ]
check "the signed file is missing" [ -f "$signed" ] && check "the detached signature is missing" [ -f "$signed.sig" ]
check "the signed file is the unsigned one" not cmp -s "$signed" "$unsigned"
check "the password shows in the output" no_password_in "$work/p12.out"
check "the password reached osslsigncode's arguments" no_password_in "$work/spy/arguments"
check "the password reached osslsigncode's environment" no_password_in "$work/spy/environment"
check "no password file went to osslsigncode" [ -s "$work/spy/password-modes" ]
check "the password file was readable by others: $(sort -u "$work/spy/password-modes" 2>/dev/null)" \
    [ "$(sort -u "$work/spy/password-modes" 2>/dev/null)" = 600 ]
check "scripts/sign left files in TMPDIR: $(ls -A "$work/tmp")" tmp_is_empty

# Checked here without scripts/sign: as anyone holding the CA would.
osslsigncode verify -CAfile "$pki/ca.crt" -TSA-CAfile "$pki/ca.crt" -in "$signed" >"$work/verify.out" 2>&1
rc=$?
check "the signed file does not verify against its CA: $(cat "$work/verify.out")" [ "$rc" -eq 0 ]
check "the signature names no signer" grep -q "Subject: /CN=Handover test signer" "$work/verify.out"
check "the signature has no SHA-256 digest" grep -q "Message digest algorithm *: SHA256" "$work/verify.out"
check "the signature has no verified time stamp: $(cat "$work/verify.out")" \
    grep -qi "Timestamp Server Signature verification: ok" "$work/verify.out"
osslsigncode verify -CAfile "$pki/other-ca.crt" -TSA-CAfile "$pki/ca.crt" -in "$signed" >/dev/null 2>&1
rc=$?
check "the signed file verifies against a CA that did not issue its certificate" [ "$rc" -ne 0 ]

osslsigncode remove-signature -in "$signed" -out "$work/stripped.exe" >/dev/null 2>&1
check "without its signature, the signed file is not the unsigned build" cmp -s "$work/stripped.exe" "$unsigned"
osslsigncode attach-signature -sigin "$signed.sig" -CAfile "$pki/ca.crt" -TSA-CAfile "$pki/ca.crt" \
    -in "$unsigned" -out "$work/attached.exe" >"$work/attach.out" 2>&1
rc=$?
check "the detached signature could not be attached: $(cat "$work/attach.out")" [ "$rc" -eq 0 ]
check "the unsigned build with the detached signature is not the signed file" cmp -s "$work/attached.exe" "$signed"

# The signed program still runs: its usage text on standard error, status 0.
"$repo/cmake/wine-run" "$signed" --help </dev/null >"$work/run.out" 2>"$work/run.err"
rc=$?
check "the signed handover.exe --help ended with $rc" [ "$rc" -eq 0 ]
check "the signed handover.exe printed no usage text: $(cat "$work/run.err")" grep -q "^Usage of .*handover.exe:" "$work/run.err"

# ---- Refusals -----------------------------------------------------------------
# refused NAME STATUS MESSAGE [PASSWORD] -- scripts/sign ARGUMENTS...: the run
# ends with STATUS, says MESSAGE, writes no signed file and keeps the password
# (when one is given) out of its output.
refused() {
    local name="$1" expected="$2" message="$3" given="$4"
    shift 5
    rm -rf "$work/refused"
    if [ -n "$given" ]; then
        HANDOVER_SIGN_PASSWORD="$given" sign "$name" "$@" "$work/refused/handover.exe"
    else
        sign "$name" "$@" "$work/refused/handover.exe"
    fi
    check "$name: status $status, not $expected" [ "$status" -eq "$expected" ]
    check "$name: no \"$message\" in: $(cat "$work/$name.out")" grep -qF -- "$message" "$work/$name.out"
    check "$name: a signed file was written" [ ! -e "$work/refused/handover.exe" ]
    [ -z "$given" ] || check "$name: the password shows in the output" not grep -qF -- "$given" "$work/$name.out"
    check "$name: scripts/sign left files in TMPDIR" tmp_is_empty
}
refused wrong-password 1 "signing failed" "$password-wrong" -- --pkcs12 "$pki/signer.p12" "$unsigned"
refused other-ca 1 "does not verify against $pki/other-ca.crt" "$password" -- \
    --pkcs12 "$pki/signer.p12" --ca "$pki/other-ca.crt" "$unsigned"
refused signed-already 1 "is signed already" "$password" -- --pkcs12 "$pki/signer.p12" "$signed"
refused no-key 2 "Usage: scripts/sign" "" -- "$unsigned"
refused two-keys 1 "not both" "" -- --pkcs12 "$pki/signer.p12" --pkcs11-module /dev/null "$unsigned"
refused no-pkcs12 1 "no PKCS#12 file at $work/none.p12" "" -- --pkcs12 "$work/none.p12" "$unsigned"
refused not-a-program 1 "is not a Windows program" "" -- --pkcs12 "$pki/signer.p12" "$pki/ca.crt"

# ---- PKCS#11: the key on a SoftHSM token --------------------------------------
module=$(ls /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so 2>/dev/null | head -n 1)
if [ -z "$module" ] || ! command -v pkcs11-tool >/dev/null 2>&1; then
    fail "SoftHSM or pkcs11-tool is not installed"
else
    mkdir -p "$work/tokens"
    export SOFTHSM2_CONF="$work/softhsm2.conf"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" >"$SOFTHSM2_CONF"
    pin=24681357
    openssl pkcs8 -topk8 -nocrypt -in "$pki/signer.key" -out "$pki/signer.pk8" &&
        openssl x509 -in "$pki/signer.crt" -outform DER -out "$pki/signer.der" &&
        softhsm2-util --init-token --free --label handover-test --so-pin 13572468 --pin "$pin" >"$work/token.out" 2>&1 &&
        softhsm2-util --import "$pki/signer.pk8" --token handover-test --label signer --id 01 --pin "$pin" \
            >>"$work/token.out" 2>&1 &&
        pkcs11-tool --module "$module" --token-label handover-test --login --pin "$pin" --write-object \
            "$pki/signer.der" --type cert --id 01 --label signer >>"$work/token.out" 2>&1
    rc=$?
    check "the SoftHSM token could not be set up: $(cat "$work/token.out")" [ "$rc" -eq 0 ]

    token_signed="$work/pkcs11/handover.exe"
    HANDOVER_SIGN_PASSWORD="$pin" HANDOVER_SIGN_PKCS11_MODULE="$module" \
        HANDOVER_SIGN_PKCS11_CERT="pkcs11:token=handover-test;object=signer;type=cert" \
        HANDOVER_SIGN_PKCS11_KEY="pkcs11:token=handover-test;object=signer;type=private" \
        sign pkcs11 --ca "$pki/ca.crt" "$unsigned" "$token_signed"
    check "PKCS#11 signing ended with $status: $(cat "$work/pkcs11.out")" [ "$status" -eq 0 ]
    check "the PIN shows in the output" not grep -qF -- "$pin" "$work/pkcs11.out"
    osslsigncode verify -CAfile "$pki/ca.crt" -in "$token_signed" >"$work/verify-pkcs11.out" 2>&1
    rc=$?
    check "the token-signed file does not verify: $(cat "$work/verify-pkcs11.out")" [ "$rc" -eq 0 ]
    osslsigncode remove-signature -in "$token_signed" -out "$work/token-stripped.exe" >/dev/null 2>&1
    check "without its signature, the token-signed file is not the unsigned build" \
        cmp -s "$work/token-stripped.exe" "$unsigned"

    refused wrong-pin 1 "signing failed" "97531864" -- --pkcs11-module "$module" \
        --pkcs11-cert "pkcs11:token=handover-test;object=signer;type=cert" \
        --pkcs11-key "pkcs11:token=handover-test;object=signer;type=private" "$unsigned"
fi

echo "signing: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
