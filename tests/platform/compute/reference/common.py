"""Shared pieces of the numpy references: file hand-off, fp16 inputs, quantised rows.

Written from the kernel contracts and engine/model/CONVENTIONS.md, independently of the C++.
Every reference computes in float64 from the fp16 inputs it is given.
"""
import json
import math
import os
import sys

import numpy as np


class Case:
    def __init__(self):
        self.folder = sys.argv[1]
        with open(os.path.join(self.folder, "params.json")) as f:
            self.params = json.load(f)

    def __getitem__(self, key):
        return self.params[key]

    def load(self, name):
        return np.load(os.path.join(self.folder, name + ".npy"))

    def f64(self, name):
        return self.load(name).astype(np.float64)

    def save(self, name, array):
        np.save(os.path.join(self.folder, "expected_" + name + ".npy"), np.asarray(array))


def gelu(x):
    erf = np.vectorize(math.erf, otypes=[np.float64])
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def silu(x):
    with np.errstate(over="ignore"):
        return x / (1.0 + np.exp(-x))


def unpack(packed, bits, columns):
    """Unsigned values of packed rows (uint8 array, one row per leading index)."""
    packed = packed.reshape(-1, packed.shape[-1]).astype(np.int64)
    rows = packed.shape[0]
    if bits == 8:
        return packed[:, :columns]
    if bits == 4:
        # 8 values per little-endian 32-bit word, value i in bits 4i..4i+3: byte i // 2,
        # low nibble for even i.
        out = np.empty((rows, columns), dtype=np.int64)
        out[:, 0::2] = packed[:, : columns // 2] & 0x0F
        out[:, 1::2] = packed[:, : columns // 2] >> 4
        return out
    if bits == 6:
        out = np.empty((rows, columns), dtype=np.int64)
        for block in range(columns // 32):
            b = packed[:, 24 * block : 24 * block + 24]
            for v in range(32):
                low = (b[:, v // 2] >> (4 * (v % 2))) & 0x0F
                k, t = v // 8, (v % 8) // 2
                high_byte = b[:, (16 if v % 2 == 0 else 20) + k]
                high = (high_byte >> (2 * t)) & 0x3
                out[:, 32 * block + v] = low | (high << 4)
        return out
    raise ValueError("bits %d" % bits)


def dequantize(packed, scales, biases, bits, group_size, columns):
    q = unpack(packed, bits, columns).astype(np.float64)
    s = np.repeat(scales.astype(np.float64).reshape(q.shape[0], -1), group_size, axis=1)
    b = np.repeat(biases.astype(np.float64).reshape(q.shape[0], -1), group_size, axis=1)
    return s * q + b


def softmax(scores):
    scores = scores - np.max(scores, axis=-1, keepdims=True)
    e = np.exp(scores)
    return e / np.sum(e, axis=-1, keepdims=True)
