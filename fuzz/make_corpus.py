#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Valid inputs let the fuzzers reach past the first checks, so most seeds are well-formed
messages (with working proofs and a sealed envelope under the keys the targets use) and a few
are near misses. Deterministic: rerunning rewrites the same bytes. Needs python3-cryptography
only for the sealed envelopes. Crash inputs kept as regression cases (named crash-*, leak-*,
timeout-*, oom-*) are left alone.
"""

import base64
import hashlib
import hmac
import json
import pathlib
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
KEEP_PREFIXES = ("crash-", "leak-", "timeout-", "oom-", "regression-")

# Keys and values the targets use; keep in step with the *_fuzz.cpp sources.
TRANSPORT_SECRET = b"fuzz-transport-secret"
CLIENT_TO_SERVER = b"brenmarlow.transport.v1:client-to-server"
SERVER_TO_CLIENT = b"brenmarlow.transport.v1:server-to-client"
SHARED_TOKEN = b"fuzz-shared-token"
DEVICE_TOKEN = b"fuzz-device-token"
STATUS_TOKEN = b"fuzz-status-token"
DISCOVERY_TOKEN = b"fuzz-discovery-token"
DEFAULT_RELAY_TOKEN = b"qx-pebble"
DISCOVERY_NONCE = "0123456789abcdef0123456789abcdef"


def write(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def clear(target):
    folder = ROOT / target
    if folder.is_dir():
        for path in folder.iterdir():
            if not path.name.startswith(KEEP_PREFIXES):
                path.unlink()


def sign_hex(key, text):
    if isinstance(text, str):
        text = text.encode()
    return hmac.new(key, text, hashlib.sha256).hexdigest()


def frame(message_type, payload, version=1, length=None):
    if isinstance(payload, str):
        payload = payload.encode()
    size = len(payload) if length is None else length
    return b"BMP1" + struct.pack("<HHI", version, message_type, size) + payload


def envelope(inner_type, payload, context=CLIENT_TO_SERVER, nonce=bytes(range(12))):
    if isinstance(payload, str):
        payload = payload.encode()
    key = hmac.new(TRANSPORT_SECRET,
                   b"brenmarlow.transport-key.v1\ncontext=" + context + b"\n",
                   hashlib.sha256).digest()
    header = b"BME1" + struct.pack("<HHHHI", 1, inner_type, 12, 16, len(payload))
    aad = b"brenmarlow.encrypted-frame.v1\n" + context + b"\n" + header
    sealed = AESGCM(key).encrypt(nonce, payload, aad)
    return header + nonce + sealed[-16:] + sealed[:-16]


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def compact(members):
    return json.dumps(members, separators=(",", ":"), ensure_ascii=False).encode()


# ---- frame ----

def frames():
    heartbeat = "device=host-1\ntimestamp=1700000000000\n"
    write("frame", "heartbeat", frame(5, heartbeat))
    write("frame", "status_request_empty", frame(11, b""))
    write("frame", "registration", frame(1, "role=host\ndevice=host-1\ntarget=\ntoken=\n"))
    write("frame", "length_mismatch", frame(5, heartbeat, length=3))
    write("frame", "bad_version", frame(5, heartbeat, version=2))
    write("frame", "unknown_type", frame(28, b""))
    write("frame", "uint_max", "18446744073709551615")
    write("frame", "int_min", "-2147483648")
    write("frame", "flag", "true")
    write("frame", "fields", "sequence=\nwidth=640\nsequence=42\nsequence=7\n")


# ---- transport ----

def transport():
    heartbeat = "device=host-1\ntimestamp=1700000000000\n"
    sealed = envelope(5, heartbeat)
    write("transport", "envelope_heartbeat", sealed)
    write("transport", "envelope_empty", envelope(11, b""))
    write("transport", "frame_encrypted", frame(14, sealed))
    write("transport", "frame_plain", frame(5, heartbeat))
    write("transport", "envelope_other_direction", envelope(5, heartbeat, SERVER_TO_CLIENT))
    write("transport", "envelope_truncated", sealed[:30])
    write("transport", "envelope_wrapped_twice", envelope(14, envelope(5, heartbeat)))


# ---- registration ----

def registration_payload(role, device, target, nonce, timestamp, options, agent_version=0,
                         device_token=True, client_build="", probe=""):
    def header(first, kind):
        return (f"{first}\nkind={kind}\nrole={role}\ndevice={device}\ntarget={target}\n"
                f"auth_nonce={nonce}\n")

    v1 = lambda kind: header("brenmarlow.register.v1", kind) + options
    v2 = lambda kind: (header("brenmarlow.register.v2", kind) +
                       f"auth_timestamp_ms={timestamp}\n" + options)
    text = f"role={role}\ndevice={device}\ntarget={target}\nauth_nonce={nonce}\n"
    text += f"auth_timestamp_ms={timestamp}\n"
    text += "token_proof=" + sign_hex(SHARED_TOKEN, v1("shared-token")) + "\n"
    if nonce.startswith("v2:"):
        text += "token_proof_v2=" + sign_hex(SHARED_TOKEN, v2("shared-token")) + "\n"
    if device_token:
        text += "device_token_proof=" + sign_hex(DEVICE_TOKEN, v1("device-token")) + "\n"
        if nonce.startswith("v2:"):
            text += ("device_token_proof_v2=" + sign_hex(DEVICE_TOKEN, v2("device-token")) +
                     "\n")
    if agent_version:
        agent_text = (f"brenmarlow.register.agent-control.v1\nrole={role}\ndevice={device}\n"
                      f"target={target}\nauth_nonce={nonce}\nauth_timestamp_ms={timestamp}\n"
                      f"agent_control_version={agent_version}\n")
        text += f"agent_control_version={agent_version}\n"
        text += "agent_control_capability_proof=" + sign_hex(SHARED_TOKEN, agent_text) + "\n"
    text += options
    if client_build:
        text += f"client_build={client_build}\n"
    if probe:
        text += f"video_codec_probe={probe}\n"
    return text


def registrations():
    nonce = "v2:00112233445566778899aabbccddeeff"
    host_options = ("allow_viewer=viewer-1\nallow_viewer=viewer-2\ngrant_input=viewer-1\n"
                    "video_codec=h264\nvideo_codec=avc\nvideo_codec=jpeg\n")
    write("registration", "host_v2_proofs",
          registration_payload("host", "fuzz-host", "", nonce, 1700000000000, host_options,
                               agent_version=1, client_build="1.2.3-test",
                               probe="h264:hw=1;hevc:hw=0"))
    write("registration", "viewer_v2_proof",
          registration_payload("viewer", "viewer-1", "fuzz-host", nonce, 1700000000001,
                               "video_codec=hevc\n", device_token=False))
    write("registration", "host_v1_nonce",
          registration_payload("host", "fuzz-host", "", "00112233445566778899aabbccddeeff",
                               1700000000002, "", device_token=True).replace(
                                   "auth_timestamp_ms=1700000000002\n", ""))
    write("registration", "plain_token",
          "role=host-cursor\ndevice=fuzz-host\ntarget=\ntoken=fuzz-shared-token\n"
          "device_token=fuzz-device-token\n")
    write("registration", "no_token", "role=viewer\ndevice=viewer-9\ntarget=host-1\ntoken=\n")
    write("registration", "bad_codec",
          "role=host\ndevice=host-1\ntarget=\ntoken=\nvideo_codec=vp9\n")
    write("registration", "bad_agent_version",
          "role=host\ndevice=host-1\ntarget=\ntoken=\nagent_control_version=4294967296\n")


# ---- status ----

def statuses():
    nonce, timestamp = "00112233445566778899aabbccddeeff", 1700000000000
    proof = sign_hex(STATUS_TOKEN,
                     f"brenmarlow.status.v2\nauth_nonce={nonce}\nauth_timestamp_ms={timestamp}\n")
    write("status", "request_proof",
          f"auth_nonce={nonce}\nauth_timestamp_ms={timestamp}\ntoken_proof={proof}\n")
    write("status", "request_plain", "token=\n")
    counters = ["uptime_ms", "hosts", "viewers", "active_connections", "relayed_frames",
                "relayed_inputs", "relayed_clipboards", "relayed_file_messages",
                "relayed_frame_bytes", "relayed_input_bytes", "relayed_clipboard_bytes",
                "relayed_file_bytes", "rejected_registrations"]
    optional = ["latest_frame_width", "latest_frame_height", "latest_frame_latency_ms",
                "dropped_frames", "reconnected_sessions"]
    body = "status=ok\n" + "".join(f"{k}={i + 1}\n" for i, k in enumerate(counters))
    full = body + "".join(f"{k}={i * 10}\n" for i, k in enumerate(optional))
    full += "host_device=host-1\nhost_device=host-2\nviewer_device=viewer-1\n"
    write("status", "response_full", full)
    write("status", "response_minimal", body)
    write("status", "response_missing_field", body.replace("hosts=2\n", ""))
    write("status", "response_bad_number", body.replace("viewers=3", "viewers=3x"))


# ---- media ----

def media():
    picture = b"\x00\x00\x00\x01\x67\x42\x00\x1f\x00\x00\x00\x01\x65\x88\x84"
    header = ("BMF1\nsequence=42\ncapture_timestamp_ms=1700000000000\nwidth=1920\nheight=1080\n"
              "codec=h264\nkeyframe=1\nstream_id=screen-0\nrelay_deadline_unix_ms=1700000000250\n"
              "cursor_visible=1\ncursor_x=-5\ncursor_y=300\ncursor_width=32\ncursor_height=32\n")
    write("media", "bmf1_h264", (header + f"payload_bytes={len(picture)}\n\n").encode() + picture)
    jpeg = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\xff\xd9"
    write("media", "bmf1_jpeg",
          (f"BMF1\nsequence=1\ncapture_timestamp_ms=5\nwidth=8\nheight=8\ncodec=mjpeg\n"
           f"cursor_visible=0\npayload_bytes={len(jpeg)}\n\n").encode() + jpeg)
    write("media", "bare_jpeg", jpeg)
    write("media", "bmf1_count_mismatch",
          b"BMF1\nsequence=1\ncapture_timestamp_ms=5\nwidth=8\nheight=8\npayload_bytes=99\n\n" +
          jpeg)
    write("media", "bmc1_visible",
          "BMC1\nhost=host-1\nsequence=7\ncapture_timestamp_ms=1700000000000\ncursor_visible=1\n"
          "cursor_x=100\ncursor_y=-20\ncursor_width=32\ncursor_height=48\n")
    write("media", "bmc1_hidden",
          "BMC1\nhost=\nsequence=8\ncapture_timestamp_ms=1\ncursor_visible=0\n")
    event = b"type=key\nvk=65\nscan=30\ndown=1\n"
    write("media", "bmi1",
          (f"BMI1\nviewer=viewer-1\nviewer_session_id=bms-12\npayload_bytes={len(event)}\n\n")
          .encode() + event)


# ---- control ----

def control():
    write("control", "input_control",
          "action=request\nhost=host-1\nviewer=viewer-1\nrequest_id=r-1\n"
          "viewer_session_id=bms-3\n")
    write("control", "agent_control",
          "action=lock\nhost=host-1\nviewer=viewer-1\nrequest_id=r-2\nviewer_session_id=bms-3\n"
          "detail=done\n")
    write("control", "stream_control",
          "action=set-codec\nhost=host-1\nviewer=viewer-1\ncodec=hevc\npolicy_owner=viewer-1\n"
          "capture_fps=30\njpeg_quality=80\nvideo_bitrate_kbps=8000\n")
    write("control", "stream_policy",
          "action=policy\nhost=host-1\nviewer=viewer-1\ncapture_fps=-1\n")
    sdp = b"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"
    write("control", "signal_offer",
          (f"BMSG1\naction=offer\nhost=host-1\nviewer=viewer-1\nsignal_id=s-1\n"
           f"payload_bytes={len(sdp)}\n\n").encode() + sdp)
    candidate = b"candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host"
    write("control", "signal_candidate",
          (f"BMSG1\naction=candidate\nhost=host-1\nviewer=viewer-1\nsignal_id=s-2\n"
           f"payload_bytes={len(candidate)}\n\n").encode() + candidate)
    write("control", "signal_transition",
          "BMSG1\naction=webrtc-active\nhost=host-1\nviewer=viewer-1\nsignal_id=s-3\n"
          "payload_bytes=0\n\n")


# ---- file transfer ----

def file_transfer():
    write("file_transfer", "start",
          "id=t-1\nname=report 2024.pdf\nsize=1048576\nchunk_size=65536\ntimestamp=1700000000000\n"
          "drop_x=4294967295\ndrop_y=200\n\n")
    write("file_transfer", "start_no_drop",
          "id=t-2\nname=\xc3\xa9t\xc3\xa9.txt\nsize=0\nchunk_size=1\ntimestamp=0\n\n")
    body = b"hello, chunk"
    write("file_transfer", "chunk",
          f"id=t-1\nsequence=3\noffset=196608\nlength={len(body)}\n\n".encode() + body)
    write("file_transfer", "complete", "id=t-1\nsize=1048576\nchunks=16\n\n")
    write("file_transfer", "cancel", "id=t-1\nreason=user cancelled\n\n")
    write("file_transfer", "status",
          "id=t-1\nmessage=received\nstatus=complete\nbytes_received=1048576\n"
          "chunks_received=16\nname=report 2024.pdf\nreason=\n\n")
    write("file_transfer", "start_reserved_name",
          "id=t-3\nname=COM1.txt\nsize=1\nchunk_size=1\ntimestamp=1\n\n")


# ---- strict JSON and lease messages ----

UUIDS = {
    "lease": "1b4e28ba-2fa1-4d2e-883f-0016d3cca427",
    "account": "6f1c2a7e-3b9d-4c1a-9e8f-2d3c4b5a6978",
    "device": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "binding": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "relay": "c56a4180-65aa-42ec-a945-5fd21dec0538",
    "connection": "9b2f6c1e-8d4a-4f3b-b2c1-0a9e8d7c6b5a",
    "control_lease": "e3b0c442-98fc-4c14-9afb-f4c8996fb924",
    "session": "a8098c1a-f86e-41d1-8c3d-6e4f2a1b0c9d",
}
DEVICE_KEY = b"\x04" + bytes(range(1, 65))
EPHEMERAL_KEY = b"\x04" + bytes(range(65, 129))
SIGNATURE = bytes([0x11] * 32 + [0x22] * 32)  # canonical: r < n, s <= n / 2


def nonce32(seed):
    return bytes((seed + i) % 256 for i in range(32))


def host_lease():
    return {
        "protocol": 1, "kid": "key-1", "lease_id": UUIDS["lease"],
        "account_id": UUIDS["account"], "device_id": UUIDS["device"],
        "binding_id": UUIDS["binding"],
        "device_pubkey_sha256": b64(hashlib.sha256(DEVICE_KEY).digest()),
        "relay_instance_id": UUIDS["relay"], "issued_at": 1700000000, "expires_at": 1700003600,
        "min_agent_protocol": 1, "signature": b64(SIGNATURE),
    }


def control_lease():
    return {
        "protocol": 1, "kid": "key-1", "lease_id": UUIDS["control_lease"],
        "account_id": UUIDS["account"], "device_id": UUIDS["device"],
        "binding_id": UUIDS["binding"], "active_session_id": UUIDS["session"],
        "session_generation": 3, "control_ephemeral_public_key": b64(EPHEMERAL_KEY),
        "capability_mask": 31, "relay_instance_id": UUIDS["relay"], "issued_at": 1700000000,
        "expires_at": 1700000300, "min_control_protocol": 1, "min_agent_protocol": 1,
        "signature": b64(SIGNATURE),
    }


def agent_challenge():
    return {
        "protocol": 1, "control_lease_id": UUIDS["control_lease"],
        "host_lease_id": UUIDS["lease"], "device_id": UUIDS["device"],
        "binding_id": UUIDS["binding"], "relay_instance_id": UUIDS["relay"],
        "relay_connection_id": UUIDS["connection"], "agent_connection_generation": 5,
        "capability_mask": 3, "control_nonce": b64(nonce32(1)), "agent_nonce": b64(nonce32(2)),
        "challenge": b64(nonce32(3)), "signature": b64(SIGNATURE),
    }


def agent_challenge_request():
    return {
        "v": 1, "viewer_id": "viewer-1", "relay_connection_id": UUIDS["connection"],
        "agent_connection_generation": 5, "control_nonce": b64(nonce32(1)),
        "challenge": b64(nonce32(3)), "control_lease": control_lease(),
    }


def lease_messages():
    write("lease_messages", "host_hello", compact({
        "v": 1, "role": "host", "lease": host_lease(),
        "device_public_key": b64(DEVICE_KEY), "agent_nonce": b64(nonce32(2))}))
    write("lease_messages", "host_challenge", compact({
        "v": 1, "relay_connection_id": UUIDS["connection"], "host_lease_id": UUIDS["lease"],
        "agent_connection_generation": 5, "relay_nonce": b64(nonce32(4)),
        "agent_nonce": b64(nonce32(2))}))
    write("lease_messages", "host_proof", compact({
        "protocol": 1, "role": "host-cursor", "device_id": UUIDS["device"],
        "binding_id": UUIDS["binding"], "host_lease_id": UUIDS["lease"],
        "relay_instance_id": UUIDS["relay"], "relay_connection_id": UUIDS["connection"],
        "agent_connection_generation": 5, "relay_nonce": b64(nonce32(4)),
        "agent_nonce": b64(nonce32(2)), "signature": b64(SIGNATURE)}))
    write("lease_messages", "control_lease_hello", compact({
        "v": 1, "role": "viewer", "viewer_id": "viewer-1", "target_device_id": UUIDS["device"],
        "required_capability_mask": 3, "control_nonce": b64(nonce32(1)),
        "lease": control_lease()}))
    write("lease_messages", "agent_challenge_request", compact(agent_challenge_request()))
    write("lease_messages", "agent_challenge_envelope", compact({
        "v": 1, "host_lease": host_lease(), "device_public_key": b64(DEVICE_KEY),
        "agent_challenge": agent_challenge()}))
    proof = agent_challenge()
    proof["agent_challenge_sha256"] = b64(nonce32(9))
    write("lease_messages", "control_proof", compact(proof))
    write("lease_messages", "lease_accepted_viewer", compact({
        "v": 1, "role": "viewer", "relay_connection_id": UUIDS["connection"],
        "host_lease_id": UUIDS["lease"], "control_lease_id": UUIDS["control_lease"],
        "agent_connection_generation": 5, "capability_mask": 3, "expires_at": 1700000300}))
    write("lease_messages", "lease_accepted_host", compact({
        "v": 1, "role": "host", "relay_connection_id": UUIDS["connection"],
        "host_lease_id": UUIDS["lease"], "control_lease_id": "",
        "agent_connection_generation": 5, "capability_mask": 0, "expires_at": 1700003600}))
    write("lease_messages", "host_hello_spaced",
          json.dumps({"v": 1, "role": "host", "lease": host_lease(),
                      "device_public_key": b64(DEVICE_KEY), "agent_nonce": b64(nonce32(2))},
                     indent=1))


def strict_json():
    write("strict_json", "nested",
          '{"a":[1,-2,9223372036854775807,-9223372036854775808],"b":{"c":{"d":[true,false,'
          'null]}},"e":""}')
    write("strict_json", "escapes",
          '["\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/\\b\\f\\r","\xc3\xa9\xf0\x9f\x98\x80"]')
    write("strict_json", "whitespace", ' \r\n\t{ "k" : [ 0 , 1 ] } \n')
    write("strict_json", "deep", "[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]")
    write("strict_json", "many_members",
          "{" + ",".join(f'"m{i}":{i}' for i in range(30)) + "}")
    write("strict_json", "duplicate_key", '{"a":1,"a":2}')
    write("strict_json", "float", '{"a":1.5}')
    write("strict_json", "lone_surrogate", '"\\udc00"')
    write("strict_json", "uuid", UUIDS["lease"])


# ---- agent authorization channel ----

def ipc_message(operation, request_id, payload):
    return b"BMAI" + struct.pack("<HHQI", 1, operation, request_id, len(payload)) + payload


def ipc_text(text):
    data = text.encode()
    return struct.pack("<H", len(data)) + data


def agent_ipc():
    lease = host_lease()
    authorization = (struct.pack("<I", 1) + ipc_text(lease["kid"]) + ipc_text(UUIDS["lease"]) +
                     ipc_text(UUIDS["account"]) + ipc_text(UUIDS["device"]) +
                     ipc_text(UUIDS["binding"]) + hashlib.sha256(DEVICE_KEY).digest() +
                     ipc_text(UUIDS["relay"]) + struct.pack("<QQI", 1700000000, 1700003600, 1) +
                     SIGNATURE + DEVICE_KEY)
    write("agent_ipc", "host_authorization_answer", ipc_message(1, 7, authorization))
    write("agent_ipc", "host_authorization_request", ipc_message(1, 1, b""))
    proof_request = (struct.pack("<I", 1) + ipc_text("host") + ipc_text(UUIDS["device"]) +
                     ipc_text(UUIDS["binding"]) + ipc_text(UUIDS["lease"]) +
                     ipc_text(UUIDS["relay"]) + ipc_text(UUIDS["connection"]) +
                     struct.pack("<Q", 5) + nonce32(4) + nonce32(2))
    write("agent_ipc", "host_proof_request", ipc_message(2, 2, proof_request))
    write("agent_ipc", "signature_answer", ipc_message(2, 2, SIGNATURE))
    request_json = compact(agent_challenge_request())
    challenge_request = (struct.pack("<I", len(request_json)) + request_json +
                         struct.pack("<I", 1) + ipc_text(UUIDS["control_lease"]) +
                         ipc_text(UUIDS["lease"]) + ipc_text(UUIDS["device"]) +
                         ipc_text(UUIDS["binding"]) + ipc_text(UUIDS["relay"]) +
                         ipc_text(UUIDS["connection"]) + struct.pack("<QQ", 5, 3) +
                         nonce32(1) + nonce32(2) + nonce32(3))
    write("agent_ipc", "challenge_request", ipc_message(3, 3, challenge_request))
    write("agent_ipc", "error_answer", ipc_message(0xFFFF, 3, struct.pack("<I", 1)))
    write("agent_ipc", "length_mismatch", ipc_message(2, 2, SIGNATURE)[:-1])


# ---- discovery ----

def discovery():
    write("discovery", "request", "brenmarlow.discover\nnonce=" + DISCOVERY_NONCE)
    write("discovery", "request_crlf", "brenmarlow.discover\r\nnonce=abc\r\n")

    def answer(endpoint, token):
        proof = sign_hex(token, f"brenmarlow.lan-discovery.v1\n{DISCOVERY_NONCE}\n{endpoint}")
        return f"brenmarlow.server={endpoint}\nnonce={DISCOVERY_NONCE}\nproof={proof}"

    write("discovery", "answer", answer("192.168.1.20:38580", DISCOVERY_TOKEN))
    write("discovery", "answer_default_token", answer("127.0.0.1:38580", DEFAULT_RELAY_TOKEN))
    write("discovery", "answer_crlf",
          answer("relay.lan:40000", DISCOVERY_TOKEN).replace("\n", "\r\n") + "\r\n")
    write("discovery", "answer_any_address", answer("0.0.0.0:38580", DISCOVERY_TOKEN))


# ---- HTTP request head ----

def http_request():
    write("http_request", "get",
          "GET /brenmarlow/control/0123456789abcdef.zip HTTP/1.1\r\nHost: relay:38580\r\n"
          "User-Agent: curl/7.88\r\nAccept: */*\r\nContent-Length: 000\r\n\r\n")
    write("http_request", "head", "HEAD / HTTP/1.0\r\n\r\n")
    write("http_request", "transfer_encoding",
          "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
    write("http_request", "range", "GET /x HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n")
    write("http_request", "folded_header", "GET /x HTTP/1.1\r\nA: b\r\n c\r\n\r\n")
    write("http_request", "frame_magic", frame(5, "device=host-1\n"))


# ---- relay configuration ----

def server_config():
    write("server_config", "full",
          "# relay settings\nlisten=0.0.0.0:38580\ntoken=secret-token\n"
          "transport_encryption=required\ntransport_secret=transport-secret\n"
          "discovery_enabled=true\ndiscovery_listen=0.0.0.0:38581\nadvertise=relay.lan:38580\n"
          "max_sessions=100\nmax_connection_workers=64\nfirst_frame_timeout_ms=5000\n"
          "log_file=relay.log\nlog_max_bytes=1048576\nlog_retained_files=3\n"
          "control_bundle_endpoint=relay.lan:38580\n"
          "control_bundle_download_token_file=bundle.token\n")
    write("server_config", "lease",
          "lease_required=1\nrelay_instance_id=" + UUIDS["relay"] + "\n"
          "authorization_current_kid=key-1\n"
          "authorization_current_public_key=" + b64(DEVICE_KEY) + "\n"
          "token_file=server.token\ndevice_tokens_file=devices.conf\n")
    write("server_config", "minimal", "listen = 127.0.0.1:38580  # loopback\n")
    write("server_config", "unknown_key", "listen=127.0.0.1:1\nmystery=1\n")
    write("server_config", "secret_conflict",
          "transport_secret_file=a\ntransport_secret=b\n")


def device_tokens():
    write("device_tokens", "tokens",
          "# device id = token\nhost-1=token-one\n  host-2 = token=two  # note\n\n"
          "viewer-1=t3\r\n")
    write("device_tokens", "duplicate", "host-1=a\nhost-1=b\n")
    write("device_tokens", "empty_token", "host-1=\n")
    write("device_tokens", "secret", "  a-secret-value \n")


def workspace():
    write("workspace", "example",
          "version=1\nselected=616c6c\nsort=online\ndevice=6131\ndevice=6232\n"
          "group=6b|4c6162|6131\n")
    write("workspace", "malformed",
          "version=2\r\nselected=6b\r\nsort=Online\r\nDevice=6131\r\n device=6131\r\n"
          "device=613\r\ndevice=4142\r\ngroup=6b|ff|6131\r\ngroup=6b|4c6162|7a7a|7a7a|\r\n"
          "group=6b|4d|6131\r\ngroup=|4c\r\ngroup=6a\r\n")
    write("workspace", "offline_group",
          "selected=6f66666c696e65\nsort=unselected\ngroup=6b|e5ae9ee9aa8c|6131|6132\n")


# ---- the programs on the far side of the relay ----

PICTURES = pathlib.Path(__file__).resolve().parent / "pictures"
SEPARATOR = b"\n--next--\n"  # fuzz_support.h: message_separator
REQUEST_ID = "3f2b6c1e-8d4a-4f7b-9c2e-5a1d0e6f7b8c"  # account targets


def picture(name):
    return (PICTURES / name).read_bytes()


def video(codec, sequence, picture_bytes, keyframe, width=64, height=48, timestamp=None):
    stamp = 1700000000000 + sequence if timestamp is None else timestamp
    header = (f"BMF1\nsequence={sequence}\ncapture_timestamp_ms={stamp}\nwidth={width}\n"
              f"height={height}\ncodec={codec}\nkeyframe={1 if keyframe else 0}\n"
              f"cursor_visible=1\ncursor_x=3\ncursor_y=4\ncursor_width=16\ncursor_height=16\n"
              f"payload_bytes={len(picture_bytes)}\n\n")
    return header.encode() + picture_bytes


def script(*messages):
    return SEPARATOR.join(m.encode() if isinstance(m, str) else m for m in messages)


def coded_stream(codec, prefix):
    units = [picture(f"{prefix}-64x48-0-key.bin"), picture(f"{prefix}-64x48-1.bin"),
             picture(f"{prefix}-64x48-2.bin")]
    return [video(codec, i + 1, unit, i == 0) for i, unit in enumerate(units)]


def video_scripts(target):
    h264 = coded_stream("h264", "h264")
    hevc = coded_stream("hevc", "hevc")
    jpeg = picture("jpeg-64x48.bin")
    other = video("h264", 1, picture("h264-96x64-0-key.bin"), True, 96, 64)
    write(target, "h264_stream", script(*h264))
    write(target, "hevc_stream", script(*hevc))
    write(target, "jpeg_frames", script(video("jpeg", 1, jpeg, False), jpeg))
    write(target, "jpeg_truncated", script(video("jpeg", 1, jpeg[: len(jpeg) // 2], False)))
    write(target, "h264_size_change", script(h264[0], other, h264[1]))
    write(target, "h264_backwards", script(h264[0], h264[1], video("h264", 1, picture(
        "h264-64x48-2.bin"), False)))
    write(target, "h264_foreign_deltas", script(other, h264[1], h264[2]))
    # The key frame announced at the largest size the limits allow, then garbage.
    write(target, "h264_largest_size", script(
        video("h264", 1, picture("h264-64x48-0-key.bin"), True, 8192, 4320),
        video("h264", 2, bytes(range(256)) * 4, False, 8192, 4320)))
    write(target, "h264_over_limits", script(
        video("h264", 1, picture("h264-64x48-0-key.bin"), True, 16386, 2),
        video("h264", 2, picture("h264-64x48-0-key.bin"), True, 8194, 4320)))
    write(target, "mixed_codecs", script(h264[0], hevc[0], video("jpeg", 3, jpeg, False),
                                         h264[1]))
    if target == "wall_tile_decode":
        write(target, "cursor_update",
              script(h264[0], "BMC1\nhost=host-7\nsequence=9\ncapture_timestamp_ms=1700000000005\n"
                              "cursor_visible=1\ncursor_x=10\ncursor_y=20\ncursor_width=32\n"
                              "cursor_height=32\n"))


def viewer_video():
    video_scripts("viewer_video")


def wall_tile_decode():
    video_scripts("wall_tile_decode")


def wall_frame_reader():
    heartbeat = "device=host-1\ntimestamp=1700000000000\n"
    jpeg_frame = video("jpeg", 1, picture("jpeg-64x48.bin"), False)
    write("wall_frame_reader", "two_frames", frame(2, jpeg_frame) + frame(5, heartbeat))
    write("wall_frame_reader", "partial_second", frame(5, heartbeat) + frame(2, jpeg_frame)[:40])
    write("wall_frame_reader", "encrypted",
          frame(14, envelope(5, heartbeat, SERVER_TO_CLIENT)) + frame(5, heartbeat))
    write("wall_frame_reader", "oversized_length",
          b"BMP1" + struct.pack("<HHI", 1, 2, 0xFFFFFFF0) + b"xx")
    write("wall_frame_reader", "empty_payloads", frame(11, b"") * 3)


def viewer_input():
    write("viewer_input", "key", "type=3\nbutton=0\nx=0\ny=0\nvk=65\nscan=30\nmodifiers=3\n"
                                 "wheel_delta=0\ntimestamp=17\nextended=1\nrepeated=0\n")
    write("viewer_input", "move", "type=0\nx=1919\ny=1079\nmodifiers=8\n")
    write("viewer_input", "button", "type=1\nbutton=4\nx=5\ny=-1\n")
    write("viewer_input", "wheel", "type=6\nx=1\ny=2\nwheel_delta=-120\n")
    write("viewer_input", "crlf_duplicates", "type=2\r\nbutton=1\r\nx=2147483647\r\ny=0\r\nx=3\r\n")


def clipboard():
    body = "héllo\nworld"
    write("clipboard", "text", f"source=viewer-1\nsequence=4\nlength={len(body.encode())}\n\n{body}")
    write("clipboard", "own", "source=local-device\nsequence=1\nlength=2\n\nhi")
    write("clipboard", "empty", "source=host-2\nsequence=0\nlength=0\n\n")
    write("clipboard", "length_mismatch", "sequence=2\nsource=a\nlength=9\n\nshort")


def received_files():
    def start(name, size, chunk=4, drop=""):
        return (b"\x00" + f"id=t-1\nname={name}\nsize={size}\nchunk_size={chunk}\n"
                f"timestamp=1700000000000\n{drop}\n".encode())

    def chunk(sequence, offset, data):
        return (b"\x01" + f"id=t-1\nsequence={sequence}\noffset={offset}\nlength={len(data)}\n\n"
                .encode() + data)

    def complete(size, chunks):
        return b"\x02" + f"id=t-1\nsize={size}\nchunks={chunks}\n\n".encode()

    write("received_files", "whole_file",
          script(start("report.txt", 6), chunk(0, 0, b"abcd"), chunk(1, 4, b"ef"), complete(6, 2)))
    write("received_files", "cancelled", script(start("a.bin", 8), chunk(0, 0, b"1234"),
                                                b"\x03id=t-1\nreason=user cancelled\n\n"))
    write("received_files", "abandoned", script(start("left.txt", 8), chunk(0, 0, b"1234")))
    write("received_files", "hidden_name", script(start(".bashrc", 2, 2), chunk(0, 0, b"hi"),
                                                  complete(2, 1)))
    write("received_files", "traversal", script(start("../escape", 2, 2), chunk(0, 0, b"hi"),
                                                complete(2, 1)))
    write("received_files", "wrong_offset", script(start("x", 4), chunk(0, 2, b"1234"),
                                                   complete(4, 1)))
    write("received_files", "unicode_name",
          script(start("résumé..final .txt", 0), complete(0, 0)))


def client_config():
    write("client_config", "every_key",
          "# comment line\n\nserver = 10.0.0.5:38580   # the relay\ndevice_id=host-7\n"
          "token_file=token.txt\nprefer_lan=true\nreconnect_attempts=4\r\n"
          "reconnect_delay_ms=100\nreconnect_max_delay_ms=800\nkeep_awake=false\n"
          "stream_backend=legacy-relay\ncapture_fps=5\njpeg_quality=50\ncapture_monitor=all\n"
          "capture_backend=gdi\nvideo_codec=h264\nvideo_bitrate_kbps=2000\n"
          "video_keyframe_interval_ms=500\ninput_request_policy=grant\n"
          "transport_encryption=optional\ntransport_secret=a=b\ndevice_token=dt\n"
          "receive_dir=incoming\n")
    write("client_config", "token_pair", "token=abc\ntoken_file=token.txt\n")
    write("client_config", "bad_number", "capture_fps=12x\n")
    write("client_config", "no_equals", "server\n")


def stream_policy():
    write("stream_policy", "codec", "action=video_policy\nhost=host-7\nviewer=viewer-3\n"
                                    "codec=hevc\ncapture_fps=30\njpeg_quality=80\n"
                                    "video_bitrate_kbps=4000\n\r\n \t")
    write("stream_policy", "limits_only", "action=video_policy\ncapture_fps=15\n")
    write("stream_policy", "other_host", "action=video_policy\nhost=host-8\n")
    write("stream_policy", "other_action", "action=keyframe\nhost=host-7\n")
    write("stream_policy", "empty", "\n\n")


def account_response():
    def answer(status_index, data, ok=True):
        members = {"ok": ok, "request_id": REQUEST_ID, "server_time": 1700000000}
        members["data" if ok else "error"] = data
        return bytes([status_index]) + compact(members)

    device = {"slot_no": 1, "binding_id": UUIDS["binding"], "device_id": UUIDS["device"],
              "device_name": "Office PC", "fingerprint": "ab:cd", "online": "online",
              "paired_at": 1700000000}
    credentials = {
        "account_id": UUIDS["account"], "username": "operator", "status": "active",
        "must_change_password": False, "base_device_limit": 20, "extra_device_limit": 5,
        "device_limit": 25, "session_id": UUIDS["session"], "session_generation": 3,
        "access_expires_at": 1700000900, "refresh_expires_at": 1702592000,
        "access_token": "a" * 40, "refresh_token": "r" * 40}
    write("account_response", "credentials", answer(0, credentials))
    write("account_response", "session_check", answer(1, {
        "account_id": UUIDS["account"], "session_id": UUIDS["session"],
        "session_generation": 3, "must_change_password": True}))
    write("account_response", "summary", answer(0, {
        "account_id": UUIDS["account"], "username": "operator", "status": "active", "used": 1,
        "base_device_limit": 20, "extra_device_limit": 0, "device_limit": 20}))
    write("account_response", "device_list", answer(0, {"used": 1, "limit": 20,
                                                        "devices": [device]}))
    write("account_response", "device", answer(0, device))
    write("account_response", "pairing_preview", answer(0, {
        "pairing_id": UUIDS["lease"], "device_id": UUIDS["device"], "device_name": "Office PC",
        "fingerprint": "ab:cd", "expires_at": 1700000300}))
    write("account_response", "error", answer(6, {
        "code": "rate_limited", "message": "Too many requests.", "retry_after_sec": 30},
        ok=False))
    write("account_response", "error_under_success", answer(0, {"code": "x", "message": ""},
                                                            ok=False))


def account_envelope():
    key = bytes([0x42]) * 32
    nonce_text = b64(bytes(range(16)))
    inner = compact({"ok": True, "request_id": REQUEST_ID, "server_time": 1700000000,
                     "data": {"valid": True}})

    def sealed(status_index, status, timestamp=1700000001, iv=bytes(range(12)), body=inner):
        transcript = (f"BM-HTTP-ENC-1\nfuzz-key-1\n{REQUEST_ID}\nPOST\n/v1/session/check\n"
                      f"response\n{timestamp}\n{nonce_text}\n{status}").encode()
        out = AESGCM(key).encrypt(iv, body, transcript)
        return bytes([status_index]) + compact({
            "v": 1, "request_id": REQUEST_ID, "timestamp": timestamp, "iv": b64(iv),
            "ciphertext": b64(out[:-16]), "tag": b64(out[-16:])})

    write("account_envelope", "ok_200", sealed(0, 200))
    write("account_envelope", "error_429", sealed(5, 429))
    write("account_envelope", "wrong_status", sealed(1, 200))
    write("account_envelope", "not_json_inside", sealed(0, 200, body=b"not json"))
    write("account_envelope", "outer_only", b"\x00" + compact({"v": 1}))


def account_request():
    # First byte: the path's index in account_service_paths(); second: 1 seals the rest as the
    # inner JSON, 0 sends the rest as the body.
    paths = ["register", "login", "refresh", "session_check", "change_password", "logout",
             "summary", "devices_list", "pairing_inspect", "pairing_approve", "devices_remove",
             "control_lease", "pairing_start", "pairing_status", "host_lease"]
    meta = {"control_protocol": 1, "control_build": "brenmarlow-control-phase1"}

    def inner(path, members):
        return bytes([paths.index(path), 1]) + compact(dict(members, **meta))

    write("account_request", "register", inner("register", {
        "username": "operator", "password": "correct horse battery"}))
    write("account_request", "login", inner("login", {
        "username": "operator", "password": "correct horse battery"}))
    write("account_request", "refresh", inner("refresh", {"refresh_token": "0" * 64}))
    write("account_request", "devices_list", inner("devices_list", {"access_token": "0" * 64}))
    write("account_request", "control_lease", inner("control_lease", {
        "access_token": "0" * 64, "device_id": "0f8e2d4c-6b1a-4e9f-8c7d-1a2b3c4d5e6f",
        "relay_instance_id": "5d0c1f4e-8a2b-4c3d-9e7f-0a1b2c3d4e5f",
        "control_ephemeral_public_key": b64(b"\x04" + bytes(64)), "capability_mask": 31}))
    write("account_request", "pairing_status", bytes([paths.index("pairing_status"), 1]) +
          compact({"device_id": "0f8e2d4c-6b1a-4e9f-8c7d-1a2b3c4d5e6f",
                   "pending_handle": b64(bytes(32)), "agent_protocol": 1, "agent_build": "1.0.0"}))
    write("account_request", "host_lease", bytes([paths.index("host_lease"), 1]) + compact({
        "device_id": "0f8e2d4c-6b1a-4e9f-8c7d-1a2b3c4d5e6f",
        "binding_id": "3f2b6c1e-8d4a-4f7b-9c2e-5a1d0e6f7b8c",
        "relay_instance_id": "5d0c1f4e-8a2b-4c3d-9e7f-0a1b2c3d4e5f",
        "client_nonce": b64(bytes(32)), "device_signature": b64(bytes(64)),
        "agent_protocol": 1, "agent_build": "1.0.0"}))
    write("account_request", "raw_envelope", bytes([0, 0]) + compact({
        "v": 1, "kid": "fuzz-envelope-1", "request_id": REQUEST_ID, "timestamp": 1767225600,
        "nonce": b64(bytes(16)), "iv": b64(bytes(12)), "encrypted_key": b64(bytes(384)),
        "ciphertext": b64(b"{}"), "tag": b64(bytes(16))}))
    write("account_request", "raw_unknown_key", bytes([1, 0]) + compact({"v": 1, "kid": "other"}))


def build_flavor_manifest():
    programs = ["BrenmarlowClient", "BrenmarlowServer", "BrenmarlowLauncher", "BrenmarlowShare",
                "BrenmarlowControl", "BrenmarlowAgentInstaller", "BrenmarlowAgentService"]
    hashes = {name: hashlib.sha256(name.encode()).hexdigest() for name in programs}

    def manifest(**changes):
        members = {
            "schema_version": 5, "configuration": "Release", "architecture": "x64",
            "account_enabled": False, "account_release_config_relative_path": None,
            "account_release_config_sha256": None, "webrtc_enabled": False,
            "webrtc_prepared_root": None, "webrtc_dependency_manifest_sha256": None,
            "webrtc_dependency": {"a": [1, -2.5e3, True, "x"]},
            "webrtc_dependency_lock_relative_path": None, "webrtc_dependency_lock_sha256": None,
            "runtime_dll_sha256": {}, "runtime_exe_sha256": hashes}
        members.update(changes)
        return json.dumps(members, indent=1)

    write("build_flavor_manifest", "release", manifest())
    write("build_flavor_manifest", "account", manifest(
        account_enabled=True, account_release_config_relative_path="config/release.json",
        account_release_config_sha256="0" * 64))
    write("build_flavor_manifest", "debug", manifest(configuration="Debug"))
    write("build_flavor_manifest", "upper_hex", manifest(runtime_exe_sha256={
        name: value.upper() for name, value in hashes.items()}))


def main():
    generators = {
        "frame": frames, "transport": transport, "registration": registrations,
        "status": statuses, "media": media, "control": control,
        "file_transfer": file_transfer, "strict_json": strict_json,
        "lease_messages": lease_messages, "agent_ipc": agent_ipc, "discovery": discovery,
        "http_request": http_request, "server_config": server_config,
        "device_tokens": device_tokens, "workspace": workspace,
        "viewer_video": viewer_video, "wall_tile_decode": wall_tile_decode,
        "wall_frame_reader": wall_frame_reader, "viewer_input": viewer_input,
        "clipboard": clipboard, "received_files": received_files,
        "client_config": client_config, "stream_policy": stream_policy,
        "account_response": account_response, "account_envelope": account_envelope,
        "account_request": account_request,
        "build_flavor_manifest": build_flavor_manifest,
    }
    for target, generate in generators.items():
        clear(target)
        generate()


if __name__ == "__main__":
    main()
