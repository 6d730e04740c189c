#!/usr/bin/python3
"""numpy reference of the forced aligner's class head on an aligner folder's weight file.

Builds one hidden row per requested class (that class's dequantised head row, scaled), then
computes what the head gives them: RMS norm with "model.norm.weight" (epsilon 1e-6, fp16
result), the product with the quantised "model.active_lm_head" (fp16 logits), and for each
row the best class (first on ties) and the share of the softmax mass on it and its two
neighbours over the classes within 20 of the best score.

Usage: aligner_head_reference.py WEIGHTS BITS GROUP CLASS... ; prints one JSON object.
"""
import json
import struct
import sys

import numpy as np


def tensor(data, header, start, name):
    entry = header[name]
    begin, end = entry["data_offsets"]
    dtype = {"F16": "<f2", "U32": "<u4"}[entry["dtype"]]
    return np.frombuffer(data[start + begin:start + end], dtype=dtype).reshape(entry["shape"])


def dequantize(packed, scales, biases, bits, group):
    rows = packed.shape[0]
    raw = packed.view(np.uint8).reshape(rows, -1)
    if bits == 4:
        q = np.empty((rows, raw.shape[1] * 2), dtype=np.float32)
        q[:, 0::2] = raw & 0x0F
        q[:, 1::2] = raw >> 4
    elif bits == 8:
        q = raw.astype(np.float32)
    else:
        raise SystemExit("bits %d not handled" % bits)
    s = np.repeat(scales.astype(np.float32), group, axis=1)
    b = np.repeat(biases.astype(np.float32), group, axis=1)
    return s * q + b


def main():
    path, bits, group = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    classes = [int(c) for c in sys.argv[4:]]
    data = open(path, "rb").read()
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n])
    start = 8 + n
    norm = tensor(data, header, start, "model.norm.weight").astype(np.float64)
    head = dequantize(tensor(data, header, start, "model.active_lm_head.weight"),
                      tensor(data, header, start, "model.active_lm_head.scales"),
                      tensor(data, header, start, "model.active_lm_head.biases"), bits, group)
    hidden = (head[classes] * 40.0).astype(np.float16)
    x = hidden.astype(np.float64)
    rms = np.sqrt(np.mean(x * x, axis=1, keepdims=True) + 1e-6)
    normed = (x / rms * norm).astype(np.float16)
    logits = (normed.astype(np.float64) @ head.astype(np.float64).T).astype(np.float16)
    best, confidence = [], []
    for v in logits.astype(np.float64):
        x_best = int(np.argmax(v))
        d = v - v[x_best]
        keep = d > -20
        e = np.where(keep, np.exp(d), 0.0)
        total = e.sum()
        near = e[max(0, x_best - 1):x_best + 2].sum()
        best.append(x_best)
        confidence.append(float(near if total < 1 else near / total))
    json.dump({"hidden": hidden.view(np.uint16).tolist(),
               "logits": logits.astype(np.float64).tolist(),
               "best": best, "confidence": confidence}, sys.stdout)


if __name__ == "__main__":
    main()
