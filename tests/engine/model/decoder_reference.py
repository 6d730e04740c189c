"""Independent numpy model of the recognition decoder, for the engine's GPU passes.

Written from the model folder format and the kernel conventions: 28 layers of pre-norm
attention and SwiGLU feed-forward with residual adds, RMS norm (epsilon 1e-6), a fused
query/key/value projection of 16 query, 8 key and 8 value heads of 128, per-head RMS norm of
queries and keys, rotary embedding of base 1e6 over the pairs (i, i + 64), two query heads per
key/value head, softmax over positions 0..p scaled by 1/sqrt(128), gate then up halves of the
feed-forward product, the final norm and the output head over the active ids; the 8-bit cache
keeps codes round(x / s) in -127..127 with s = fp16(max |x| / 127) per position and head.
Every buffer the engine keeps in fp16 is rounded to fp16 here at the same place.

Usage: decoder_reference.py MODEL_DIR CASE_DIR. CASE_DIR/params.json lists the scenarios; the
audio rows are CASE_DIR/audio.bin (fp16, rows x width). Writes CASE_DIR/<name>.logits.bin
(float64, one row per requested position) and CASE_DIR/winners.json.
"""
import json
import os
import sys

import numpy as np

LAYERS, Q_HEADS, KV_HEADS, HEAD = 28, 16, 8, 128
RMS_EPS, ROPE_BASE = 1e-6, 1e6
EXTRA_IDS = [19946, 46218, 48458, 50362, 54470, 57133, 60985, 62618, 65519, 66261, 69383,
             73147, 75132, 77047, 79427, 79879, 89363, 92187, 124693, 126537, 142209, 142210]


def f16(x):
    return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)


class Weights:
    def __init__(self, folder):
        path = os.path.join(folder, "model.safetensors")
        raw = np.memmap(path, dtype=np.uint8, mode="r")
        length = int(np.frombuffer(raw[:8].tobytes(), "<u8")[0])
        self.header = json.loads(raw[8:8 + length].tobytes().decode("utf-8"))
        self.data = raw[8 + length:]
        with open(os.path.join(folder, "omega_config.json")) as f:
            cfg = json.load(f)
        bits, group = cfg.get("bits", 4), cfg.get("group_size", 32)
        self.bits = {k: cfg.get(k + "_bits", bits) for k in ("attn", "mlp", "head", "embed")}
        self.group = {k: cfg.get(k + "_group_size", group) for k in ("attn", "mlp", "head", "embed")}


    def raw(self, name):
        entry = self.header[name]
        begin, end = entry["data_offsets"]
        dtype = {"F16": "<f2", "U32": "<u4", "I32": "<i4"}[entry["dtype"]]
        return np.frombuffer(self.data[begin:end].tobytes(), dtype=dtype).reshape(entry["shape"])

    def vector(self, name):
        return self.raw(name).astype(np.float64)

    def is_zero(self, matrix):
        return not (self.raw(matrix + ".scales").any() or self.raw(matrix + ".biases").any())

    def matrix(self, name, kind, rows=None):
        """Dequantised rows (all, or the listed ones) of a quantised matrix."""
        bits, group = self.bits[kind], self.group[kind]
        packed = self.raw(name + ".weight").view(np.uint8)
        scales = self.raw(name + ".scales").astype(np.float64)
        biases = self.raw(name + ".biases").astype(np.float64)
        if rows is not None:
            packed, scales, biases = packed[rows], scales[rows], biases[rows]
        if bits == 4:  # value i of a little-endian word in bits 4i..4i+3: low nibble first
            q = np.empty((packed.shape[0], packed.shape[1] * 2), dtype=np.float64)
            q[:, 0::2] = packed & 0x0F
            q[:, 1::2] = packed >> 4
        elif bits == 8:
            q = packed.astype(np.float64)
        else:
            raise SystemExit("reference handles 4 and 8 bits")
        return q * np.repeat(scales, group, axis=1) + np.repeat(biases, group, axis=1)


def active_ids(folder):
    # NumPy format version 1: header length at bytes 8-9.
    raw = open(os.path.join(folder, "active_ids.npy"), "rb").read()
    header = int.from_bytes(raw[8:10], "little") if raw[6] == 1 else int.from_bytes(raw[8:12], "little")
    start = 10 + header if raw[6] == 1 else 12 + header
    return np.frombuffer(raw[start:], dtype="<i4")


def rms(x, w):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + RMS_EPS) * w


def rotate(x, positions):
    i = np.arange(HEAD // 2)
    angle = positions[:, None, None] * ROPE_BASE ** (-2.0 * i / HEAD)
    c, s = np.cos(angle), np.sin(angle)
    a, b = x[..., : HEAD // 2], x[..., HEAD // 2:]
    return np.concatenate([a * c - b * s, b * c + a * s], axis=-1)


def quantise(x):
    scale = f16(np.abs(x).max(axis=-1, keepdims=True) / 127.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        codes = np.where(scale > 0, np.clip(np.rint(x / scale), -127, 127), 0)
    return codes * scale


def layer(w, i, hidden, positions, int8):
    p = "model.layers.%d" % i
    x = f16(rms(hidden, w.vector(p + ".input_layernorm.weight")))
    qkv = f16(x @ w.matrix(p + ".self_attn.qkv_proj", "attn").T).reshape(-1, Q_HEADS + 2 * KV_HEADS, HEAD)
    q = f16(rotate(rms(qkv[:, :Q_HEADS], w.vector(p + ".self_attn.q_norm.weight")), positions))
    k = rotate(rms(qkv[:, Q_HEADS:Q_HEADS + KV_HEADS], w.vector(p + ".self_attn.k_norm.weight")),
               positions)
    v = qkv[:, Q_HEADS + KV_HEADS:]
    k, v = (quantise(k), quantise(v)) if int8 else (f16(k), f16(v))
    rows = hidden.shape[0]
    out = np.zeros((rows, Q_HEADS, HEAD))
    mask = np.tril(np.ones((rows, rows), dtype=bool))
    for h in range(Q_HEADS):
        scores = q[:, h] @ k[:, h // 2].T / np.sqrt(HEAD)
        scores = np.where(mask, scores, -np.inf)
        scores -= scores.max(axis=1, keepdims=True)
        e = np.exp(scores)
        out[:, h] = (e / e.sum(axis=1, keepdims=True)) @ v[:, h // 2]
    out = f16(out.reshape(rows, -1))
    hidden = f16(hidden + out @ w.matrix(p + ".self_attn.o_proj", "attn").T)
    x = f16(rms(hidden, w.vector(p + ".post_attention_layernorm.weight")))
    gate_up = f16(x @ w.matrix(p + ".mlp.gate_up_proj", "mlp").T)
    ffn = gate_up.shape[1] // 2
    gate, up = gate_up[:, :ffn], gate_up[:, ffn:]
    act = f16(gate / (1.0 + np.exp(-gate)) * up)
    return f16(hidden + act @ w.matrix(p + ".mlp.down_proj", "mlp").T)


def layer_is_zero(w, i):
    p = "model.layers.%d" % i
    return all(w.is_zero(p + s) for s in (".self_attn.qkv_proj", ".self_attn.o_proj",
                                          ".mlp.gate_up_proj", ".mlp.down_proj"))


def main():
    folder, case = sys.argv[1], sys.argv[2]
    with open(os.path.join(case, "params.json")) as f:
        params = json.load(f)
    w = Weights(folder)
    active = active_ids(folder)
    width = w.vector("model.norm.weight").shape[0]
    audio = f16(np.fromfile(os.path.join(case, "audio.bin"), dtype="<f2").reshape(-1, width))
    head = w.matrix("model.active_lm_head", "head")
    extra = f16(w.matrix("model.embed_tokens", "embed", rows=EXTRA_IDS))
    # A layer whose four projections are all zero adds nothing to the residual stream.
    computed = [i for i in range(LAYERS) if not layer_is_zero(w, i)]
    winners = {}
    for scenario in params["scenarios"]:
        ids = np.asarray(scenario["ids"])
        start, count = scenario["audio_start"], scenario["audio_rows"]
        table = w.matrix("model.embed_tokens", "embed", rows=ids)  # identity row map
        hidden = f16(table)
        hidden[start:start + count] = audio[:count]
        positions = np.arange(len(ids), dtype=np.float64)
        for i in computed:
            hidden = layer(w, i, hidden, positions, scenario["int8"])
        rows = scenario["positions"]
        normed = f16(rms(hidden[rows], w.vector("model.norm.weight")))
        logits = f16(normed @ head.T)
        logits.astype("<f8").tofile(os.path.join(case, scenario["name"] + ".logits.bin"))
        best = []
        for r in range(len(rows)):
            scores = np.concatenate([logits[r], extra @ normed[r]])
            ids_all = np.concatenate([active, EXTRA_IDS])
            best.append(int(ids_all[int(np.argmax(scores))]))
        winners[scenario["name"]] = best
    with open(os.path.join(case, "winners.json"), "w") as f:
        json.dump({"winners": winners, "computed_layers": computed}, f)


if __name__ == "__main__":
    main()
