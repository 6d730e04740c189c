#!/usr/bin/python3
"""Writes speech-model folders in the exact on-disk format the engine loads, for tests.

Folders have the real geometry of both model sizes (and of the forced aligner) but are sparse:
only a few layers hold random weights, everything else is zeros left as holes in the file.
The data section is already page aligned, so the holes survive (no re-alignment copies them).

A "programmed" folder has a decoder whose greedy decode follows a successor table: every
decoder layer is zero, so the residual stream of a token stays its embedding; the embedding of
each table token is a one-hot vector in its own column, and the output-head row of a successor
scores exactly the columns of its predecessors. The argmax after token t is therefore
successor(t), whatever the audio. See MODEL_FOLDERS.md beside this file.

Prints one JSON object describing what was written (ids, programmed chain, expected values).
"""

import argparse
import json
import os
import sys

import numpy as np

VOCAB_SIZE = 151936
LAST_ORDINARY_ID = 151642
END_OF_TEXT_ID = 151643
IM_END_ID = 151645
PAGE = 16384
TENSOR_ALIGN = 64
DEC_LAYERS = 28
QKV_OUT = 4096  # 16 query heads + 8 key + 8 value heads, 128 wide
ATTN_OUT = 2048  # 16 query heads x 128
HEAD_DIM = 128
CONV_CHANNELS = 480
CONV_OUT_IN = 7680  # 480 channels x 16 frequency rows after three stride-2 convolutions
EXTRA_HANGUL_IDS = [19946, 46218, 48458, 50362, 54470, 57133, 60985, 62618, 65519, 66261,
                    69383, 73147, 75132, 77047, 79427, 79879, 89363, 92187, 124693, 126537,
                    142209, 142210]

# Published geometry of the two recognition sizes and of the aligner.
ASR_GEOMETRY = {
    "0.6B": dict(enc_dim=896, enc_layers=18, enc_ffn=3584, dec_dim=1024, dec_ffn=3072),
    "1.7B": dict(enc_dim=1024, enc_layers=24, enc_ffn=4096, dec_dim=2048, dec_ffn=6144),
}
ALIGNER_GEOMETRY = {
    "fa": dict(enc_dim=1024, enc_layers=24, enc_ffn=4096, dec_dim=1024, dec_ffn=3072,
               dec_layers=28, classes=5000),
    "fa-tiny": dict(enc_dim=896, enc_layers=18, enc_ffn=3584, dec_dim=1024, dec_ffn=3072,
                    dec_layers=28, classes=5000),
}


def byte_alphabet():
    """Byte to code point of the byte-level BPE alphabet."""
    own = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {b: b for b in own}
    nxt = 256
    for b in range(256):
        if b not in table:
            table[b] = nxt
            nxt += 1
    return table


def token_string(data: bytes) -> str:
    alphabet = byte_alphabet()
    return "".join(chr(alphabet[b]) for b in data)


def synthetic_vocab(extra_words):
    """The 256 byte tokens at ids 0-255 in alphabet order (as the real vocabulary has them)
    plus whole-word tokens for `extra_words` from id 1000 on."""
    own = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    order = own + [b for b in range(256) if b not in own]
    vocab = {token_string(bytes([b])): i for i, b in enumerate(order)}
    next_id = 1000
    for word in extra_words:
        key = token_string(word.encode("utf-8"))
        if key not in vocab:
            vocab[key] = next_id
            next_id += 1
    return vocab


def greedy_tokenize(text: str, vocab):
    """Longest-match over the vocabulary's byte strings; the ids decode back to `text`."""
    by_bytes = {}
    alphabet_inv = {v: k for k, v in byte_alphabet().items()}
    for tok, i in vocab.items():
        if i > LAST_ORDINARY_ID:
            continue
        data = bytes(alphabet_inv[ord(c)] for c in tok if ord(c) in alphabet_inv)
        by_bytes.setdefault(data, i)
    longest = max(len(k) for k in by_bytes)
    data = text.encode("utf-8")
    ids, pos = [], 0
    while pos < len(data):
        for end in range(min(len(data), pos + longest), pos, -1):
            if data[pos:end] in by_bytes:
                ids.append(by_bytes[data[pos:end]])
                pos = end
                break
        else:
            raise SystemExit(f"no token for byte {data[pos]} of {text!r}")
    return ids


# ---- quantisation (value = scale * q + bias, per group of a row) ----

def quantize_rows(values: np.ndarray, bits: int, group: int):
    """Min/max quantisation of float rows; returns q (uint8), scales, biases (float16)."""
    rows, cols = values.shape
    g = values.reshape(rows, cols // group, group).astype(np.float32)
    lo = g.min(axis=2)
    hi = g.max(axis=2)
    levels = (1 << bits) - 1
    scale = ((hi - lo) / levels).astype(np.float16)
    bias = lo.astype(np.float16)
    s32 = scale.astype(np.float32)[:, :, None]
    safe = np.where(s32 == 0, 1, s32)
    q = np.where(s32 == 0, 0, np.rint((g - bias.astype(np.float32)[:, :, None]) / safe))
    q = np.clip(q, 0, levels).astype(np.uint8).reshape(rows, cols)
    return q, scale, bias


def dequantize_rows(q, scale, bias, group):
    rows, cols = q.shape
    g = q.reshape(rows, cols // group, group).astype(np.float32)
    out = g * scale.astype(np.float32)[:, :, None] + bias.astype(np.float32)[:, :, None]
    return out.reshape(rows, cols)


def pack_rows(q: np.ndarray, bits: int) -> np.ndarray:
    """Packs q (rows x cols, uint8) into bytes per the engine's layouts."""
    rows, cols = q.shape
    if bits == 4:
        return (q[:, 0::2] | (q[:, 1::2] << 4)).astype(np.uint8)
    if bits == 6:
        blocks = q.reshape(rows, cols // 32, 32).astype(np.uint8)
        out = np.zeros((rows, cols // 32, 24), dtype=np.uint8)
        low = blocks & 0xF
        out[:, :, 0:16] = low[:, :, 0::2] | (low[:, :, 1::2] << 4)
        high = (blocks >> 4) & 0x3
        for k in range(4):
            for t in range(4):
                out[:, :, 16 + k] |= high[:, :, 8 * k + 2 * t] << (2 * t)
                out[:, :, 20 + k] |= high[:, :, 8 * k + 2 * t + 1] << (2 * t)
        return out.reshape(rows, cols // 32 * 24)
    return q.astype(np.uint8)


def packed_row_bytes(bits, cols):
    return cols // 2 if bits == 4 else (cols // 32 * 24 if bits == 6 else cols)


# ---- tensor plan and writer ----

class Plan:
    """Tensors in file order. Each has a name, dtype, shape and optional content: a list of
    (byte offset inside the tensor, bytes) patches; everything else stays zero."""

    def __init__(self, rng):
        self.tensors = []
        self.rng = rng

    def add(self, name, dtype, shape, patches=None):
        self.tensors.append((name, dtype, list(shape), patches or []))

    def f16(self, name, shape, fill=None):
        """fill: None (zeros), 'random' (small noise), 'ones', or a number."""
        patches = []
        count = int(np.prod(shape))
        if fill == "random":
            patches = [(0, (self.rng.standard_normal(count) * 0.05).astype("<f2").tobytes())]
        elif fill == "ones_noise":
            patches = [(0, (1 + self.rng.standard_normal(count) * 0.05).astype("<f2").tobytes())]
        elif fill is not None:
            patches = [(0, np.full(count, fill, dtype="<f2").tobytes())]
        self.add(name, "F16", shape, patches)

    def quant(self, name, rows, cols, bits, group, bias=False, fill=None, row_values=None):
        """A quantised matrix. fill 'random' fills every row with random codes; row_values
        maps row index to a float vector that is quantised into that row only."""
        row_bytes = packed_row_bytes(bits, cols)
        groups = cols // group
        w_patches, s_patches, b_patches = [], [], []
        if fill == "random":
            w_patches = [(0, self.rng.integers(0, 256, rows * row_bytes, dtype=np.uint8).tobytes())]
            scale = self.rng.uniform(0.002, 0.02, rows * groups).astype(np.float16)
            offset = (-scale.astype(np.float32) * ((1 << bits) - 1) / 2).astype(np.float16)
            s_patches = [(0, scale.astype("<f2").tobytes())]
            b_patches = [(0, offset.astype("<f2").tobytes())]
        for row, vec in sorted((row_values or {}).items()):
            q, sc, bi = quantize_rows(np.asarray(vec, dtype=np.float32)[None, :], bits, group)
            w_patches.append((row * row_bytes, pack_rows(q, bits).tobytes()))
            s_patches.append((row * groups * 2, sc.astype("<f2").tobytes()))
            b_patches.append((row * groups * 2, bi.astype("<f2").tobytes()))
        self.add(name + ".weight", "U32", [rows, row_bytes // 4], w_patches)
        self.add(name + ".scales", "F16", [rows, groups], s_patches)
        self.add(name + ".biases", "F16", [rows, groups], b_patches)
        if bias:
            self.f16(name + ".bias", [rows], "random" if fill == "random" else None)


DTYPE_BYTES = {"F16": 2, "U32": 4, "I32": 4, "U8": 1}


def write_safetensors(path, plan, aligned=True):
    header, offset = {}, 0
    placed = []
    for name, dtype, shape, patches in plan.tensors:
        size = int(np.prod(shape)) * DTYPE_BYTES[dtype] if shape else DTYPE_BYTES[dtype]
        offset = (offset + TENSOR_ALIGN - 1) // TENSOR_ALIGN * TENSOR_ALIGN
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + size]}
        placed.append((offset, size, patches))
        offset += size
    header["__metadata__"] = {"format": "mlx"}
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    data_len = offset
    if aligned:
        start = (8 + len(text) + PAGE - 1) // PAGE * PAGE
        text = text + b" " * (start - 8 - len(text))
        data_len = (offset + PAGE - 1) // PAGE * PAGE
    start = 8 + len(text)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for tensor_offset, size, patches in placed:
            for inner, data in patches:
                assert inner + len(data) <= size
                f.seek(start + tensor_offset + inner)
                f.write(data)
        f.truncate(start + data_len)
    return header


def write_npy(path, values, dtype="<i4"):
    np.save(path, np.asarray(values, dtype=dtype))
    if not path.endswith(".npy"):
        os.replace(path + ".npy", path)


# ---- model plans ----

def encoder_tensors(plan, g, bits, group, random_layers):
    d, ffn = g["enc_dim"], g["enc_ffn"]
    rand = "random" if random_layers is not None else None
    plan.f16("audio_tower.conv2d1.weight", [CONV_CHANNELS, 1, 3, 3], rand)
    plan.f16("audio_tower.conv2d1.bias", [CONV_CHANNELS], rand)
    for i in (2, 3):
        plan.f16(f"audio_tower.conv2d{i}.weight", [CONV_CHANNELS, CONV_CHANNELS, 3, 3], rand)
        plan.f16(f"audio_tower.conv2d{i}.bias", [CONV_CHANNELS], rand)
    plan.quant("audio_tower.conv_out", d, CONV_OUT_IN, bits, group, fill=rand)
    for layer in range(g["enc_layers"]):
        fill = "random" if random_layers and layer in random_layers else None
        p = f"audio_tower.layers.{layer}"
        for norm in ("self_attn_layer_norm", "final_layer_norm"):
            plan.f16(f"{p}.{norm}.weight", [d], "ones_noise" if fill else None)
            plan.f16(f"{p}.{norm}.bias", [d], fill)
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            plan.quant(f"{p}.self_attn.{proj}", d, d, bits, group, bias=True, fill=fill)
        plan.quant(f"{p}.fc1", ffn, d, bits, group, bias=True, fill=fill)
        plan.quant(f"{p}.fc2", d, ffn, bits, group, bias=True, fill=fill)
    plan.f16("audio_tower.ln_post.weight", [d], "ones_noise" if rand else None)
    plan.f16("audio_tower.ln_post.bias", [d], rand)
    plan.quant("audio_tower.proj1", d, d, bits, group, bias=True, fill=rand)
    plan.quant("audio_tower.proj2", g["dec_dim"], d, bits, group, bias=True, fill=rand)


def decoder_layers(plan, d, ffn, layers, cfg, random_layers):
    for layer in range(layers):
        fill = "random" if random_layers and layer in random_layers else None
        norm = "ones_noise" if fill else None
        p = f"model.layers.{layer}"
        plan.f16(f"{p}.input_layernorm.weight", [d], norm)
        plan.f16(f"{p}.self_attn.q_norm.weight", [HEAD_DIM], norm)
        plan.f16(f"{p}.self_attn.k_norm.weight", [HEAD_DIM], norm)
        plan.f16(f"{p}.post_attention_layernorm.weight", [d], norm)
        plan.quant(f"{p}.self_attn.qkv_proj", QKV_OUT, d, cfg["attn_bits"], cfg["attn_group"],
                   fill=fill)
        plan.quant(f"{p}.self_attn.o_proj", d, ATTN_OUT, cfg["attn_bits"], cfg["attn_group"],
                   fill=fill)
        plan.quant(f"{p}.mlp.gate_up_proj", 2 * ffn, d, cfg["mlp_bits"], cfg["mlp_group"],
                   fill=fill)
        plan.quant(f"{p}.mlp.down_proj", d, ffn, cfg["mlp_bits"], cfg["mlp_group"], fill=fill)


def successor_chain(args, vocab):
    """The programmed successor table as a list of (token, next) pairs."""
    pairs = []
    for item in args.successor or []:
        a, b = item.split(":")
        pairs.append((int(a), int(b)))
    text_ids = []
    if args.program_text is not None:
        text_ids = greedy_tokenize(args.program_text, vocab)
        chain = [args.program_start] + text_ids + [args.program_end]
        pairs += list(zip(chain[:-1], chain[1:]))
    sources = [a for a, _ in pairs]
    if len(set(sources)) != len(sources):
        raise SystemExit("programmed text repeats a token; a successor table needs distinct "
                         f"tokens: {sources}")
    return pairs, text_ids


def build_asr(args, vocab):
    g = ASR_GEOMETRY[args.size]
    d = g["dec_dim"]
    cfg = dict(bits=args.bits, group=args.group_size, attn_bits=args.bits,
               attn_group=args.group_size, mlp_bits=args.bits, mlp_group=args.group_size,
               head_bits=args.bits, head_group=args.group_size, embed_bits=args.embed_bits,
               embed_group=args.group_size, enc_bits=8, enc_group=64)
    rng = np.random.default_rng(args.seed)
    plan = Plan(rng)
    programmed = args.program_text is not None or bool(args.successor)
    pairs, text_ids = successor_chain(args, vocab) if programmed else ([], [])

    active = set(range(min(args.active_count, END_OF_TEXT_ID)))
    active |= {END_OF_TEXT_ID, IM_END_ID}
    active |= {b for _, b in pairs}
    active_ids = sorted(active)

    random_layers = None if programmed else set(args.random_layers)
    encoder_tensors(plan, g, cfg["enc_bits"], cfg["enc_group"], random_layers)

    embed_ids = None
    if args.compact_embed > 0:
        embed_ids = sorted(set(range(args.compact_embed)) | {a for a, _ in pairs}
                           | {b for _, b in pairs})
    table_rows = len(embed_ids) if embed_ids is not None else VOCAB_SIZE
    row_of = {i: r for r, i in enumerate(embed_ids)} if embed_ids is not None else None

    def row_for(token):
        if row_of is None:
            return token
        return row_of.get(token)

    embed_rows, head_rows, expected_extra = {}, {}, []
    if programmed:
        # Token a gets column slot(a); head row of b scores the columns of b's predecessors.
        slots = {}
        for a, _ in pairs:
            slots[a] = len(slots)
        if len(slots) > d:
            raise SystemExit(f"at most {d} programmed tokens fit this width")
        for a, b in pairs:
            vec = np.zeros(d, dtype=np.float32)
            vec[slots[a]] = 1.0
            embed_rows[row_for(a)] = vec
            r = active_ids.index(b)
            head_rows.setdefault(r, np.zeros(d, dtype=np.float32))[slots[a]] = 1.0
    else:
        # Random rows for the extra Hangul candidates (their dequantised copy is checked) and
        # for the byte tokens.
        for token in EXTRA_HANGUL_IDS + list(range(256)):
            row = row_for(token)
            if row is not None:
                embed_rows[row] = rng.standard_normal(d).astype(np.float32) * 0.05
    # What the engine must dequantise for the extra candidates: row = map entry (row 0 when a
    # compact table lacks the id).
    for token in EXTRA_HANGUL_IDS:
        row = row_for(token)
        row = 0 if row is None else row
        vec = embed_rows.get(row)
        if vec is None:
            expected_extra.append([0.0] * d)
        else:
            q, sc, bi = quantize_rows(vec[None, :], cfg["embed_bits"], cfg["embed_group"])
            expected_extra.append(dequantize_rows(q, sc, bi, cfg["embed_group"])[0].tolist())

    plan.quant("model.embed_tokens", table_rows, d, cfg["embed_bits"], cfg["embed_group"],
               row_values=embed_rows)
    if embed_ids is not None and args.embed_ids_in == "tensor":
        plan.add("model.embed_ids", "I32", [len(embed_ids)],
                 [(0, np.asarray(embed_ids, dtype="<i4").tobytes())])
    decoder_layers(plan, d, g["dec_ffn"], DEC_LAYERS, cfg, random_layers)
    plan.f16("model.norm.weight", [d], 1.0 if programmed else "ones_noise")
    head_fill = None if programmed else "random"
    plan.quant("model.active_lm_head", len(active_ids), d, cfg["head_bits"], cfg["head_group"],
               fill=head_fill, row_values=head_rows)

    os.makedirs(args.out, exist_ok=True)
    header = write_safetensors(os.path.join(args.out, "model.safetensors"), plan,
                               aligned=not args.unaligned)
    write_npy(os.path.join(args.out, "active_ids.npy"), active_ids)
    if embed_ids is not None and args.embed_ids_in == "npy":
        write_npy(os.path.join(args.out, "embed_ids.npy"), embed_ids)
    config = {"bits": args.bits, "group_size": args.group_size, "embed_bits": args.embed_bits,
              "encoder_bits": 8, "encoder_group_size": 64}
    with open(os.path.join(args.out, "omega_config.json"), "w") as f:
        json.dump(config, f)
    return dict(kind="asr", size=args.size, tensors=len(header) - 1,
                active_count=len(active_ids), embedded_ids=len(embed_ids or []),
                successors=[[a, b] for a, b in pairs], program_ids=text_ids,
                extra_hangul_rows=expected_extra)


def build_aligner(args):
    g = ALIGNER_GEOMETRY[args.size]
    rng = np.random.default_rng(args.seed)
    plan = Plan(rng)
    d = g["dec_dim"]
    cfg = dict(attn_bits=args.bits, attn_group=args.group_size, mlp_bits=args.bits,
               mlp_group=args.group_size)
    random_layers = set(args.random_layers)
    encoder_tensors(plan, g, 8, 64, random_layers)
    plan.quant("model.embed_tokens", VOCAB_SIZE, d, args.bits, args.group_size)
    decoder_layers(plan, d, g["dec_ffn"], g["dec_layers"], cfg, random_layers)
    plan.f16("model.norm.weight", [d], "ones_noise")
    plan.quant("model.active_lm_head", g["classes"], d, args.bits, args.group_size,
               fill="random")
    os.makedirs(args.out, exist_ok=True)
    header = write_safetensors(os.path.join(args.out, "model.safetensors"), plan,
                               aligned=not args.unaligned)
    config = {"encoder_bits": 8, "encoder_group_size": 64, "bits": args.bits,
              "group_size": args.group_size, "dec_ffn": g["dec_ffn"]}
    with open(os.path.join(args.out, "omega_config.json"), "w") as f:
        json.dump(config, f)
    return dict(kind="aligner", size=args.size, tensors=len(header) - 1)


def load_vocab(args):
    if args.tokenizer_json:
        with open(args.tokenizer_json, encoding="utf-8") as f:
            return json.load(f)["model"]["vocab"]
    words = args.program_text.split() if args.program_text else []
    words = words[:1] + [" " + w for w in words[1:]]
    return synthetic_vocab(words)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="folder to write (created)")
    ap.add_argument("--kind", choices=["asr", "aligner"], default="asr")
    ap.add_argument("--size", default="0.6B",
                    help="asr: 0.6B or 1.7B; aligner: fa or fa-tiny")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--bits", type=int, default=4, choices=[4, 6, 8])
    ap.add_argument("--embed-bits", type=int, default=None, choices=[4, 6, 8])
    ap.add_argument("--group-size", type=int, default=32)
    ap.add_argument("--random-layers", type=lambda s: [int(x) for x in s.split(",") if x],
                    default=[0], help="layers with random weights, e.g. 0,27")
    ap.add_argument("--active-count", type=int, default=25600,
                    help="the output vocabulary: ids below this, plus the end tokens")
    ap.add_argument("--compact-embed", type=int, default=0,
                    help="hold only the embedding rows of ids below this (0: full table)")
    ap.add_argument("--embed-ids-in", choices=["tensor", "npy"], default="tensor")
    ap.add_argument("--tokenizer-json", help="tokenizer.json whose vocabulary becomes vocab.json;"
                    " without it a byte-level stand-in vocabulary is written")
    ap.add_argument("--program-text", help="programmed decoder: the text a decode yields")
    ap.add_argument("--program-start", type=int, default=None,
                    help="token after which the programmed text starts (the prompt's last)")
    ap.add_argument("--program-end", type=int, default=IM_END_ID)
    ap.add_argument("--successor", action="append", help="programmed pair A:B (repeatable)")
    ap.add_argument("--unaligned", action="store_true",
                    help="tight header and data (the first load must re-align the file)")
    args = ap.parse_args()
    if args.embed_bits is None:
        args.embed_bits = args.bits
    if args.program_text is not None and args.program_start is None:
        ap.error("--program-text needs --program-start")
    vocab = load_vocab(args)
    if args.kind == "asr":
        if args.size not in ASR_GEOMETRY:
            ap.error("asr sizes: " + ", ".join(ASR_GEOMETRY))
        info = build_asr(args, vocab)
    else:
        if args.size not in ALIGNER_GEOMETRY:
            ap.error("aligner sizes: " + ", ".join(ALIGNER_GEOMETRY))
        info = build_aligner(args)
    if args.kind == "asr":
        with open(os.path.join(args.out, "vocab.json"), "w", encoding="utf-8") as f:
            json.dump(vocab, f, ensure_ascii=False)
        info["vocab_entries"] = len(vocab)
    json.dump(info, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
