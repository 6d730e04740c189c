"""Reference of the audio encoder, in numpy, from a model folder's weights.

Written from the encoder's description: per chunk three 3x3 stride-2 convolutions with GELU
(channels 480; mel 128 x 100 -> 64 x 50 -> 32 x 25 -> 16 x 13), flattening to one 7680-wide row
per time step (value c * 16 + f), the "conv_out" projection, the valid rows of each chunk
packed with the sinusoidal position of the row inside its chunk, the transformer layers
(layer norm, attention inside windows of 104 rows with heads of 64, GELU feed-forward, both
added to the residual), the final norm and the two-layer projector. Every intermediate that
the engine keeps in a buffer is rounded to fp16 here too; arithmetic is float64 (float32 for
the convolutions).

usage: encoder_reference.py MODEL_DIR MEL.f16 CHUNKS L0,L1,... OUT.f32
Prints one JSON object: rows, width.
"""
import json
import os
import sys

import numpy as np

CONV_CH = 480
WINDOW = 104
HEAD = 64
LN_EPS = 1e-5
GEOMETRY = {896: dict(layers=18, heads=14, ffn=3584, dec=1024),
            1024: dict(layers=24, heads=16, ffn=4096, dec=2048)}


def h(x):
    """Rounds to fp16 and back, as a buffer stores it."""
    return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)


def erf(x):
    # Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), far below fp16 resolution.
    s = np.sign(x)
    a = np.abs(x)
    t = 1.0 / (1.0 + 0.3275911 * a)
    y = 1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t
               + 0.254829592) * t * np.exp(-a * a)
    return s * y


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))


class Weights:
    def __init__(self, folder):
        path = os.path.join(folder, "model.safetensors")
        with open(path, "rb") as f:
            n = int.from_bytes(f.read(8), "little")
            self.header = json.loads(f.read(n))
        self.start = 8 + n
        self.data = np.memmap(path, dtype=np.uint8, mode="r")
        with open(os.path.join(folder, "omega_config.json")) as f:
            cfg = json.load(f)
        self.bits = cfg.get("encoder_bits", 8)
        self.group = cfg.get("encoder_group_size", 64)

    def raw(self, name):
        b, e = self.header[name]["data_offsets"]
        return self.data[self.start + b:self.start + e]

    def f16(self, name):
        return self.raw(name).view("<f2").astype(np.float64).reshape(self.header[name]["shape"])

    def matrix(self, name):
        """Dequantised rows x cols of a quantised matrix."""
        scales = self.f16(name + ".scales")
        biases = self.f16(name + ".biases")
        rows = scales.shape[0]
        packed = np.asarray(self.raw(name + ".weight")).reshape(rows, -1)
        if self.bits == 8:
            q = packed.astype(np.float64)
        elif self.bits == 4:
            q = np.empty((rows, packed.shape[1] * 2))
            q[:, 0::2] = packed & 0xF
            q[:, 1::2] = packed >> 4
        else:
            raise SystemExit(f"encoder bits {self.bits} not handled by the reference")
        cols = q.shape[1]
        g = q.reshape(rows, cols // self.group, self.group)
        return (g * scales[:, :, None] + biases[:, :, None]).reshape(rows, cols)


def conv(x, weight, bias):
    """x: (chunks, cin, H, W) -> (chunks, cout, ceil(H/2), ceil(W/2)), stride 2, pad 1."""
    chunks, cin, hh, ww = x.shape
    oh, ow = (hh + 1) // 2, (ww + 1) // 2
    p = np.zeros((chunks, cin, hh + 2, ww + 2), dtype=np.float32)
    p[:, :, 1:-1, 1:-1] = x
    cols = np.empty((chunks, cin, 3, 3, oh, ow), dtype=np.float32)
    for ky in range(3):
        for kx in range(3):
            cols[:, :, ky, kx] = p[:, :, ky:ky + 2 * oh:2, kx:kx + 2 * ow:2]
    w = weight.reshape(weight.shape[0], -1).astype(np.float32)
    out = np.einsum("ok,ckp->cop", w, cols.reshape(chunks, cin * 9, oh * ow), optimize=True)
    out = out.astype(np.float64) + bias[None, :, None]
    return h(gelu(out)).reshape(chunks, -1, oh, ow)


def layer_norm(x, w, b):
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    return h((x - mean) / np.sqrt(var + LN_EPS) * w + b)


def positions(rows, width):
    half = width // 2
    j = np.arange(half)
    angle = np.arange(rows)[:, None] * np.exp(-np.log(10000.0) * j / (half - 1))[None, :]
    return h(np.concatenate([np.sin(angle), np.cos(angle)], axis=1))


def attention(q, k, v, heads):
    out = np.zeros_like(q)
    for start in range(0, q.shape[0], WINDOW):
        end = min(start + WINDOW, q.shape[0])
        for hd in range(heads):
            cols = slice(hd * HEAD, (hd + 1) * HEAD)
            s = q[start:end, cols] @ k[start:end, cols].T / np.sqrt(HEAD)
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s /= s.sum(axis=1, keepdims=True)
            out[start:end, cols] = s @ v[start:end, cols]
    return h(out)


def encode(folder, mel, valid):
    wt = Weights(folder)
    width = wt.header["audio_tower.conv_out.scales"]["shape"][0]
    g = GEOMETRY[width]
    chunks = len(valid)
    x = mel[:chunks].astype(np.float64).reshape(chunks, 1, 128, 100)
    for i in (1, 2, 3):
        x = conv(x, wt.f16(f"audio_tower.conv2d{i}.weight"), wt.f16(f"audio_tower.conv2d{i}.bias"))
    flat = x.transpose(0, 3, 1, 2).reshape(chunks * 13, CONV_CH * 16)
    proj = h(flat @ wt.matrix("audio_tower.conv_out").T).reshape(chunks, 13, width)
    pos = positions(13, width)
    hidden = h(np.concatenate([proj[c, :valid[c]] + pos[:valid[c]] for c in range(chunks)]))

    def product(name, inp):
        return inp @ wt.matrix(name).T + wt.f16(name + ".bias")

    for i in range(g["layers"]):
        p = f"audio_tower.layers.{i}"
        n = layer_norm(hidden, wt.f16(p + ".self_attn_layer_norm.weight"),
                       wt.f16(p + ".self_attn_layer_norm.bias"))
        q, k, v = (h(product(f"{p}.self_attn.{m}_proj", n)) for m in "qkv")
        a = attention(q, k, v, g["heads"])
        hidden = h(hidden + product(p + ".self_attn.out_proj", a))
        n = layer_norm(hidden, wt.f16(p + ".final_layer_norm.weight"),
                       wt.f16(p + ".final_layer_norm.bias"))
        f = h(gelu(product(p + ".fc1", n)))
        hidden = h(hidden + product(p + ".fc2", f))
    n = layer_norm(hidden, wt.f16("audio_tower.ln_post.weight"), wt.f16("audio_tower.ln_post.bias"))
    hidden = h(gelu(product("audio_tower.proj1", n)))
    return h(product("audio_tower.proj2", hidden)), g["dec"]


def main():
    folder, mel_path, chunks, valid, out = sys.argv[1:6]
    valid = [int(v) for v in valid.split(",")][:int(chunks)]
    mel = np.fromfile(mel_path, dtype="<f2").reshape(-1, 128, 100)
    feats, dec = encode(folder, mel, valid)
    feats.astype("<f4").tofile(out)
    json.dump(dict(rows=int(feats.shape[0]), width=int(dec)), sys.stdout)


if __name__ == "__main__":
    main()
