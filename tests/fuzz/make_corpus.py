#!/usr/bin/python3
"""Writes the seed corpus of every fuzz harness from the test fixtures.

JSON seeds are the raw string literals of the readers' own tests; weight files, token tables
and vocabularies come from the model folder generator's writers, on tiny tensor plans so that
every seed stays a few kilobytes. Usage: make_corpus.py OUT_DIR (one folder per harness).
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import numpy as np  # noqa: E402
import make_model_folder as mmf  # noqa: E402

RAW_STRING = re.compile(r'R"\((.*?)\)"', re.S)


def literals(test_file, keep=lambda s: True):
    path = os.path.join(ROOT, "tests", test_file)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Adjacent raw literals form one C++ string: join them before splitting lines.
    text = re.sub(r'\)"\s*R"\(', "", text)
    return [s.encode("utf-8") for s in RAW_STRING.findall(text) if keep(s)]


def ipc_commands():
    return [json.dumps(c, ensure_ascii=False, separators=(",", ":")).encode("utf-8") for c in [
        {"cmd": "set_config", "source": "both", "lang": "auto", "target_lang": "en",
         "local_only": True, "model_tier": "lite", "target_pids": [1234, 5678]},
        {"cmd": "set_glossary", "terms": ["쿠버네티스", "gRPC"]},
        {"cmd": "replay_range", "start_ms": 1000, "end_ms": 18446744073709551615},
        {"cmd": "export_clip", "seconds": 30, "out_dir": "clips", "format": "srt"},
        {"cmd": "whisper_reply", "text_ko": "네 알겠습니다", "context": ["a", "b"],
         "register": "casual", "target_lang": "ja"},
        {"cmd": "zadav_read_now", "enable_ocr": True},
        {"cmd": "continuity_audio", "pcm_b64": "AAABAAIA"},
        {"cmd": "continuity_disconnect"},
    ]]


def tiny_plan(shapes):
    plan = mmf.Plan(np.random.default_rng(1))
    for name, dtype, shape in shapes:
        size = int(np.prod(shape)) * mmf.DTYPE_BYTES[dtype]
        plan.add(name, dtype, shape, [(0, bytes(range(size % 256)) * (size // 256) +
                                       bytes(range(size % 256)))])
    return plan


def weight_files(tmp):
    plans = [
        [("a.weight", "F16", [2, 3]), ("b.scales", "U32", [4])],
        [("embed", "U8", [5, 7]), ("ids", "I32", [3])],
        [("empty", "F16", [0]), ("scalar", "U32", [])],
    ]
    seeds = []
    for i, shapes in enumerate(plans):
        for aligned in (False,) if i else (False, True):
            path = os.path.join(tmp, f"w{i}{aligned}.safetensors")
            mmf.write_safetensors(path, tiny_plan(shapes), aligned=aligned)
            with open(path, "rb") as f:
                data = f.read()
            if len(data) <= 40000:
                seeds.append(data)
    return seeds


def header_seeds(files):
    # Byte 0 picks the data length (see the harness); the rest is the header text.
    out = []
    for data in files:
        length = int.from_bytes(data[:8], "little")
        out.append(bytes([4]) + data[8:8 + length].rstrip(b" "))
        out.append(bytes([200]) + data[8:8 + length].rstrip(b" "))
    return out


def npy_seeds(tmp):
    out = []
    for values, dtype in [([1, 2, 151643], "<i4"), ([], "<i4"), ([7, 8], "<i8"), ([3], ">i4")]:
        path = os.path.join(tmp, "t.npy")
        mmf.write_npy(path, values, dtype)
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def vocab_seeds():
    small = {mmf.token_string(w.encode()): i for i, w in enumerate(["a", "hello", " 안녕", "\n"])}
    full = mmf.synthetic_vocab(["세계"])
    return [json.dumps(v, ensure_ascii=False).encode("utf-8") for v in (small, full)]


def omega_seeds():
    configs = [{"bits": 4, "group_size": 32}, {"bits": 8, "group_size": 64, "embed_bits": 6,
               "encoder_bits": 8, "encoder_group_size": 64}, {"group_size": 0, "bits": -1}]
    return [json.dumps(c).encode() for c in configs] + literals(
        "engine/model/omega_config_test.cc")


def settings_seeds():
    return [b"source=mic\nui_lang=en\nasr_lang=ko,en\nlocal_only=true\n",
            b"model= korv-omega \r\npreset=dark\n\nsource=system\n\xffbad\nx",
            b"translate=ja\nfollow_tail=false\xff  value with spaces  "]


def splitter_seeds(commands):
    # Byte 0: line cap, byte 1: cut count, then the cut bytes, then the stream.
    stream = b"\n".join(commands[:3]) + b"\r\n\n" + commands[3]
    return [bytes([63, 3, 1, 7, 30]) + stream, bytes([5, 0]) + b"ab\r\ncdefghij\nk\n",
            bytes([200, 1, 0]) + stream + b"\n"]


def manifest_seeds():
    own = {"files": [{"name": "vocab.json", "size": 12, "sha256": "AB" * 32},
                     {"name": "model.safetensors", "size": 1 << 40},
                     {"name": "omega_config.json"}, {"name": "sub dir/a%3F.npy", "size": -1}],
           "total_bytes": 99}
    return [json.dumps(own).encode()] + literals(
        "engine/model/download_manifest_test.cc", lambda s: s.lstrip().startswith("{"))


def wav_seeds(tmp):
    out = []
    for extra in ([], ["trim", "0", "0.002"]):
        path = os.path.join(tmp, "tone.wav")
        # A short tone as the media tests make them; sox writes the canonical 44-byte header.
        if subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", "-c", "1", path, "synth",
                           "0.02", "sine", "440"] + extra, capture_output=True).returncode == 0:
            with open(path, "rb") as f:
                out.append(f.read())
    header = b"RIFF\x00\x00\x00\x00WAVEfmt \x10\x00\x00\x00" + bytes(16)
    out.append(header + b"LIST\x03\x00\x00\x00abc\x00data\x06\x00\x00\x00\x01\x00\xff\x7f\x00\x80")
    return out


def app_list_seeds():
    # Flags byte (bit 0: pid present, bit 1: private, pid from the rest), then fields.
    return [b"\x25Firefox\x01firefox\x01org.mozilla.firefox\x00\x29\x01mpv\x01\x00\x27mine",
            b"\x25\xff\xfename\x01bin\x01id\x00\x25again"]


def list_apps_seeds():
    # The reader's own test outputs, plus lists that exercise ranking, duplicates and limits.
    own = literals("app/core/audio_apps_test.cc", lambda s: s.lstrip().startswith(("[", "{")))
    lists = [
        [{"pid": 41, "name": "zoom.us", "bundle_id": "us.zoom.xos"},
         {"pid": 7, "name": "Firefox", "bundle_id": "org.mozilla.firefox"},
         {"pid": 7, "name": "Firefox", "bundle_id": "org.mozilla.firefox"},
         {"pid": 9, "name": "카카오톡"}, {"pid": 3, "name": "Chat", "bundle_id": "com.discord"}],
        [{"pid": 2147483647, "name": " \u3000", "bundle_id": ""},
         {"pid": -2147483648, "name": "Search", "extra": {"a": [1, 2.5, None]}},
         {"pid": 0, "name": "\u0000"}],
    ]
    return own + [json.dumps(v, ensure_ascii=False).encode("utf-8") for v in lists] + [
        b" \n[]\r\n", b'[{"pid": 5, "name": "a", "bundle_id": null}]']


def osascript_seeds():
    texts = [
        "501, 733, Finder, zoom.us, com.apple.finder, us.zoom.xos\n",
        "12, Notes, missing value",
        "+7, -3, 2147483648, A, B, C, a, b, c",
        "1, 2, 3, Zelo Viza, caption_studio, zelo viza, a, b, c",
        "\u3000 4 , 5,6, Discord , Safari, Search, x, , missing value\n",
        "x12, -, +, 노트, Slack, Arc, \xff, \u00a0, id",
    ]
    return [t.encode("utf-8") for t in texts] + [b"9, \xffname\xfe, \xc3"]


def merge_input(path, text, exists=True):
    # Byte 0: bit 7 means no file yet, bits 0-5 the path length; then the path, then the file.
    path = path.encode("utf-8") if isinstance(path, str) else path
    text = text.encode("utf-8") if isinstance(text, str) else text
    return bytes([(0 if exists else 0x80) | len(path)]) + path + text


PATHS = ["/opt/voice_engine", '/opt/a "b"\\c\\\\d/ve', "/opt/한국어/ve", b"/opt/\xff\x01ve"]


def json_merge_seeds():
    texts = literals("engine/agents/agent_config_merge_test.cc",
                     lambda s: s.lstrip().startswith(("{", "[")))
    texts += [b"", b" \n\t", b'{"mcpServers": null, "k": [1.5, -0.0, 1e300, 18446744073709551615]}',
              b'{"a": {"b": {"a": 1}}, "mcpServers": {"zelo-live": 1, "x": {}}}',
              b"// mine\n{}", b'{"a": 1, "a": 2}']
    seeds = [merge_input(PATHS[i % len(PATHS)], t) for i, t in enumerate(texts)]
    return seeds + [merge_input(PATHS[0], b"", exists=False)]


def toml_merge_seeds():
    texts = [
        "",
        'model = "x"\n\n[a]\nk = 1\n\n[mcp_servers."zelo-live"]\ncommand = "old"\nargs = []\n'
        "\n[b]\nj = 2\n",
        '[mcp_servers.zelo-live]\n# note\ncommand = "old"\n[other]\nv = true\n',
        "[a]\r\nk = 1\r\n\n\n\n",
        '[mcp_servers.zelo-live] # ours\ncommand = "old"\n[c] # theirs\nx = 1\n',
        '[mcp_servers.other]\ncommand = "o"\n',
        '[mcp_servers]\nzelo-live.command = "x"\n',
        '[mcp_servers.zelo-live.env]\nA = "1"\n',
        "t = 1979-05-27T07:32:00Z\nf = [inf, -0.0, 1e10]\ns = \"\"\"\nline\n[x]\n\"\"\"\n"
        "[[arr]]\nn = 1\n[[arr]]\nn = 2\n[tab.sub]\ninline = { a = 1, b = 'lit' }\n",
        "[a\nk = ",
    ]
    seeds = [merge_input(PATHS[i % len(PATHS)], t) for i, t in enumerate(texts)]
    return seeds + [merge_input(PATHS[1], "", exists=False),
                    merge_input(PATHS[0], b'k = "\xff"\n')]


def write(out_dir, harness, seeds):
    folder = os.path.join(out_dir, harness)
    os.makedirs(folder, exist_ok=True)
    for seed in seeds:
        name = "seed-" + hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(seed)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    commands = ipc_commands()
    events = literals("app/core/backend_msg_test.cc", lambda s: s.startswith("{"))
    json_texts = literals("base/strict_json_test.cc")
    with tempfile.TemporaryDirectory() as tmp:
        weights = weight_files(tmp)
        npys = npy_seeds(tmp)
        wavs = wav_seeds(tmp)
    write(out_dir, "fuzz_strict_json", json_texts + commands + events[:20] + vocab_seeds()[:1])
    write(out_dir, "fuzz_ipc_command", commands + literals("engine/viza/ipc_command_reader_test.cc"))
    write(out_dir, "fuzz_ipc_line_splitter", splitter_seeds(commands))
    write(out_dir, "fuzz_backend_msg", events + [b"\n".join(events[:10]) + b"\r\n  \n\xff{"])
    write(out_dir, "fuzz_settings", settings_seeds())
    write(out_dir, "fuzz_safetensors_header", header_seeds(weights))
    write(out_dir, "fuzz_page_aligned_safetensors", weights)
    write(out_dir, "fuzz_npy", npys)
    write(out_dir, "fuzz_vocab", vocab_seeds())
    write(out_dir, "fuzz_omega_config", omega_seeds())
    write(out_dir, "fuzz_download_manifest", manifest_seeds())
    write(out_dir, "fuzz_wav", wavs)
    write(out_dir, "fuzz_app_list", app_list_seeds())
    write(out_dir, "fuzz_list_apps_json", list_apps_seeds())
    write(out_dir, "fuzz_osascript_app_list", osascript_seeds())
    write(out_dir, "fuzz_agent_json_merge", json_merge_seeds())
    write(out_dir, "fuzz_agent_toml_merge", toml_merge_seeds())


if __name__ == "__main__":
    main()
