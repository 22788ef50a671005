#!/usr/bin/env python3
"""Writes the starting inputs of each target (cases taken from the unit tests) into
corpus/<target>/seed-NN, or of the targets named on the command line only. Run once per target;
run.sh then grows and minimises the corpora."""
import base64
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHALLENGE = "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14"
CUSTOMER = "0b8e6a3c-1d2f-4e5a-8b9c-7d6e5f4a3b2c"
NONCE = "00112233445566778899aabbccddeeff"
NOW = 1765000000
# RFC 8032's first test key, as in targets/ticket_verifier.cpp.
SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703b703af03ee60f")
PUBLIC_X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(message):
    pkcs8 = bytes.fromhex("302e020100300506032b657004220420") + SEED
    with tempfile.TemporaryDirectory() as folder:
        key, msg, sig = (os.path.join(folder, n) for n in ("key.der", "msg", "sig"))
        open(key, "wb").write(pkcs8)
        open(msg, "wb").write(message)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key,
                        "-in", msg, "-out", sig], check=True)
        return open(sig, "rb").read()


ONLY = set(sys.argv[1:])


def write(target, cases):
    if ONLY and target not in ONLY:
        return
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for i, case in enumerate(cases):
        data = case.encode() if isinstance(case, str) else case
        open(os.path.join(folder, "seed-%02d" % i), "wb").write(data)


def sign_body(**changes):
    body = {"challenge_id": CHALLENGE, "nonce": NONCE, "purpose": "pdf_signing",
            "payload_hash": "a" * 64, "certificate_id": "b" * 64, "pin": "123456"}
    for key, value in changes.items():
        if value is None:
            body.pop(key, None)
        else:
            body[key] = value
    return json.dumps(body, separators=(",", ":"))


def claims(**changes):
    value = {"iss": "velkor", "aud": "velkor-agent", "typ": "agent_ticket", "jti": "j-1",
             "challenge_id": CHALLENGE, "customer_uuid": CUSTOMER,
             "origin": "https://app.velkor.example", "purpose": "pdf_signing",
             "actions": ["certificates", "sign"], "iat": NOW, "nbf": NOW, "exp": NOW + 300}
    value.update(changes)
    return json.dumps(value, separators=(",", ":"))


HEADER = json.dumps({"alg": "EdDSA", "typ": "JWT", "kid": "fuzz-key"}, separators=(",", ":"))


def token(header, payload):
    signing_input = b64url(header.encode()) + "." + b64url(payload.encode())
    return signing_input + "." + b64url(sign(signing_input.encode()))


write("origin", [
    "https://app.velkor.example", "HTTPS://App.Velkor.EXAMPLE",
    "https://app.velkor.example:443/path/x?q=1#frag", "http://localhost:8080",
    "https://user:secret@App.Velkor.Example:8443/p", "http://[::1]:8080",
    "https://[2001:DB8::1]", "  https://app.velkor.example \r\n", "", "null",
    "https://app.velkor.example:99999", "file:///etc/passwd", "ftp://files.velkor.example",
    "chrome-extension://abcdefghijklmnop",
])

write("sign_request", [
    sign_body(), sign_body(nonce="F" * 200), sign_body(payload_hash="A" * 64, extra=1),
    "challenge", "", "[1,2]", b"\x00\xff\xfe{", sign_body(pin=None), sign_body(nonce=12345),
    sign_body(pin={}), sign_body(pin=""), sign_body(challenge_id="x", nonce="y"),
    sign_body(nonce="a" * 31), sign_body(payload_hash="a" * 65), sign_body(purpose="PDF_SIGNING"),
    sign_body(certificate_id="abc"),
])

jwk = {"kty": "OKP", "crv": "Ed25519", "use": "sig", "alg": "EdDSA", "kid": "fuzz-key",
       "x": PUBLIC_X}
write("jwks", [
    json.dumps({"keys": [jwk]}),
    '{"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","kid":"a","x":"AAAA","extra":1}],"o":true}',
    '{"keys":[]}', '{"keys":{}}', '{"keys":[1]}',
    '{"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","kid":"a","x":"AAAA","use":1}]}',
    b'{"keys":[{"kty":"\xC3\x28"}]}',
    '{"document":{"keys":[{"alg":"EdDSA","crv":"Ed25519","kid":"b","kty":"OKP","use":"sig",'
    '"x":"AAAA"}]},"etag":"\\"v1\\"","expiresAt":"2025-02-01T08:00:00Z",'
    '"fetchedAt":"2025-01-31T08:00:00+02:00"}',
    '{"document":{"keys":[]},"expiresAt":"2025-01-31T08:00:00.000Z",'
    '"fetchedAt":"2025-01-31T08:00:00Z"}',
])

root = base64.b64encode(bytes(range(48))).decode()
write("pem", [
    b"\x00-----BEGIN CERTIFICATE-----\n" + root.encode() + b"\n-----END CERTIFICATE-----\n",
    b"\x01-----BEGIN PRIVATE KEY-----\r\n" + root.encode() + b"\r\n-----END PRIVATE KEY-----",
    b"\x00-----END CERTIFICATE----------BEGIN CERTIFICATE-----",
    b"\x00-----BEGIN CERTIFICATE-----\n AAAA\n-----END CERTIFICATE-----",
])


def write_real_root():
    """A real root and key, so that the DER readers see a whole certificate and PKCS#8 key."""
    with tempfile.TemporaryDirectory() as folder:
        key, cert = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-subj", "/CN=Fuzz Root", "-days", "1"], check=True, capture_output=True)
        folder_out = os.path.join(HERE, "corpus", "pem")
        open(os.path.join(folder_out, "seed-cert"), "wb").write(b"\x00" + open(cert, "rb").read())
        open(os.path.join(folder_out, "seed-key"), "wb").write(b"\x01" + open(key, "rb").read())


if not ONLY or "pem" in ONLY:
    write_real_root()

valid = token(HEADER, claims())
write("ticket_verifier", [
    "\x00Bearer " + valid, "\x00bearer " + valid, "\x00  Bearer abc \r\n", "\x00Basic abc",
    "\x00Bearer " + token('{"alg":"none","kid":"fuzz-key"}', claims()),
    "\x00Bearer " + valid[:-4] + "AAAA",
    "\x01" + HEADER + "\n" + claims(),
    "\x01" + HEADER + "\n" + claims(exp=NOW - 31),
    "\x01" + HEADER + "\n" + claims(nbf=NOW + 31),
    "\x01" + HEADER + "\n" + claims(iat=9223372036854775807),
    "\x01" + HEADER + "\n" + claims(origin=" "),
    "\x01" + HEADER + "\n" + claims(actions=[]),
    "\x01" + HEADER + "\n" + claims(exp=1.5),
    '\x01{"alg":"EdDSA","kid":5}\n' + claims(),
])

def http(method, target, headers=(), body=""):
    lines = [method + " " + target + " HTTP/1.1", "Host: 127.0.0.1:57601"]
    lines += ["%s: %s" % h for h in headers]
    if body:
        lines.append("Content-Length: %d" % len(body.encode()))
    return "\r\n".join(lines) + "\r\n\r\n" + body

foreign = ("Origin", "https://shop.example")
local = ("Origin", "http://localhost:3000")
requests = [
    http("GET", "/ping", [foreign]),
    http("OPTIONS", "/ping/", [foreign]),
    http("OPTIONS", "/api/v1/sign", [local, ("Access-Control-Request-Method", "POST"),
         ("Access-Control-Request-Headers", "Authorization, CONTENT-type ,\tX-Request-Id")]),
    http("OPTIONS", "/api/v1/certificates", [foreign, ("Access-Control-Request-Method", "PUT")]),
    http("GET", "/api/v1/health?x=1", [local, ("X-Request-ID", "r-1")]),
    http("GET", "/api/v1/token/status", [local]),
    http("GET", "/api/v1/certificates", [foreign, ("Authorization", "Bearer abc")]),
    http("POST", "/api/v1/sign", [foreign, ("Authorization", "Bearer abc"),
         ("Content-Type", "application/json")], sign_body()),
    http("POST", "/api/v1/sign", [local], "[1,2]"),
    http("DELETE", "/api/v1/nothing", [foreign]),
]
# Router flags (first byte): verified ticket, foreign peer, not ready, no peer address, sign
# fails, token fails.
write("router", [chr(flags) + r for r in requests for flags in (0x01,)] +
      [chr(0x00) + requests[7], chr(0x02) + requests[0], chr(0x11) + requests[7],
       chr(0x21) + requests[6], chr(0x05) + requests[5]])
pipelined = requests[4] + requests[7] + "GET /api/v1/health HTTP/1.0\r\n\r\n"


def chunked(body, extension="", trailers="", version="HTTP/1.1"):
    return ("POST /in %s\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%x%s\r\n%s\r\n0\r\n%s"
            "\r\n" % (version, len(body), extension, body, trailers))


# http_request: a flags byte (small head/body/extension limits), a count of cuts, the cuts as
# two-byte offsets, then the bytes of the connection (cases of the decoder and server tests).
def feed(flags, data, cuts=()):
    head = bytes([flags, len(cuts)]) + b"".join(c.to_bytes(2, "big") for c in cuts)
    return head + data.encode()


get = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
framing = requests + [
    pipelined, chunked("hello", "", "Trailer: x\r\n"), get,
    "GET https://127.0.0.1:57601/ping?a HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET HTTPS://127.0.0.1:57601?q HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /ping HTTP/1.1\r\n\r\n", "GET /ping HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
    "GET /ping HTTP/1.0\r\n\r\n", "GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "GET /p HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" + get,
    "GET /ping HTTP/1.1\r\nHost : x\r\n\r\n", "GET /ping HTTP/1.1\r\nHost: x\r\nX Id: 1\r\n\r\n",
    "GET /ping HTTP/2.0\r\nHost: x\r\n\r\n", "GET /ping HTTP/0.9\r\nHost: x\r\n\r\n",
    "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    chunked("abc", "", "", "HTTP/1.0"), chunked("abc", ";abc=defghij"),
    chunked("abc", "", "X-A: " + "a" * 300 + "\r\n"),
    "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + "b" * 65,
    chunked("b" * 65), "GET /p HTTP/1.1\r\nHost: x \t\r\nX-Empty:\r\nX-B:  2\r\n\r\n",
    "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n", "CONNECT 127.0.0.1:57601 HTTP/1.1\r\nHost: x\r\n\r\n",
    "\r\n\r\n" + get, "GET /p HTTP/1.1\r\nHost: x\r\nX-Pad: " + "p" * 400 + "\r\n\r\n",
]
write("http_request", [feed(0, r) for r in framing] +
      [feed(7, r, (len(r) // 3, len(r) // 2, len(r) - 1)) for r in framing])
