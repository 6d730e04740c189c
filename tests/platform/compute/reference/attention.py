"""Attention kernels.

Encoder: heads of 64, rows attend only within their window (row // window), both directions.
Decoder: a QKV row is 16 query heads, 8 key heads, 8 value heads of 128. Queries and keys are
RMS-normalised per head (epsilon 1e-6, weight of 128) and rotated by position start + r with
base 1e6, pairs (i, i + 64). The cache holds [position][8 heads][128]; the 8-bit cache keeps
codes round(x / s) in -127..127 with s = fp16(max |x| / 127) per position and head. Query head
h reads key/value head h // 2 over positions 0 .. start + r.
"""
import numpy as np

from common import Case, softmax

Q_HEADS, KV_HEADS, HEAD = 16, 8, 128
ROPE_BASE = 1e6
RMS_EPS = 1e-6


def encoder(case):
    rows, window, width = case["rows"], case["window"], case["width"]
    heads = width // 64
    q, k, v = (case.f64(n).reshape(rows, heads, 64) for n in ("q", "k", "v"))
    out = np.zeros((rows, heads, 64))
    for r in range(rows):
        first = r // window * window
        last = min(first + window, rows)
        for h in range(heads):
            weights = softmax(k[first:last, h] @ q[r, h] / 8.0)
            out[r, h] = weights @ v[first:last, h]
    case.save("out", out.reshape(-1))


def rotate(x, position):
    i = np.arange(HEAD // 2)
    angle = position * ROPE_BASE ** (-2.0 * i / HEAD)
    c, s = np.cos(angle), np.sin(angle)
    x1, x2 = x[..., : HEAD // 2], x[..., HEAD // 2 :]
    return np.concatenate([x1 * c - x2 * s, x2 * c + x1 * s], axis=-1)


def rms(x, w):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + RMS_EPS) * w


def quantise(x):
    top = np.abs(x).max(axis=-1, keepdims=True)
    scale = (top / 127.0).astype(np.float16).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        codes = np.where(scale > 0, np.clip(np.rint(x / scale), -127, 127), 0)
    return codes.astype(np.int8), scale[..., 0].astype(np.float16)


def qkv(case):
    start, rows, limit, int8 = case["start"], case["rows"], case["limit"], case["int8"]
    qkv = case.f64("qkv").reshape(rows, Q_HEADS + 2 * KV_HEADS, HEAD)
    qn, kn = case.f64("q_norm"), case.f64("k_norm")
    queries = np.zeros((rows, Q_HEADS, HEAD))
    if int8:
        k_cache = case.load("k_initial").reshape(limit, KV_HEADS, HEAD).copy()
        v_cache = case.load("v_initial").reshape(limit, KV_HEADS, HEAD).copy()
        k_scales = case.load("k_scales_initial").reshape(limit, KV_HEADS).copy()
        v_scales = case.load("v_scales_initial").reshape(limit, KV_HEADS).copy()
    else:
        k_cache = case.f64("k_initial").reshape(limit, KV_HEADS, HEAD)
        v_cache = case.f64("v_initial").reshape(limit, KV_HEADS, HEAD)
    for r in range(rows):
        p = start + r
        queries[r] = rotate(rms(qkv[r, :Q_HEADS], qn), p)
        keys = rotate(rms(qkv[r, Q_HEADS : Q_HEADS + KV_HEADS], kn), p)
        values = qkv[r, Q_HEADS + KV_HEADS :]
        if int8:
            k_cache[p], k_scales[p] = quantise(keys)
            v_cache[p], v_scales[p] = quantise(values)
        else:
            k_cache[p], v_cache[p] = keys, values
    case.save("queries", queries.reshape(-1))
    case.save("k_cache", k_cache.reshape(-1))
    case.save("v_cache", v_cache.reshape(-1))
    if int8:
        case.save("k_scales", k_scales.reshape(-1))
        case.save("v_scales", v_scales.reshape(-1))


def decoder(case):
    start, rows, int8 = case["start"], case["rows"], case["int8"]
    positions = start + rows
    q = case.f64("queries").reshape(rows, Q_HEADS, HEAD)
    if int8:
        k = case.load("k_cache").astype(np.float64).reshape(-1, KV_HEADS, HEAD)[:positions]
        v = case.load("v_cache").astype(np.float64).reshape(-1, KV_HEADS, HEAD)[:positions]
        ks = case.f64("k_scales").reshape(-1, KV_HEADS)[:positions]
        vs = case.f64("v_scales").reshape(-1, KV_HEADS)[:positions]
        k, v = k * ks[..., None], v * vs[..., None]
    else:
        k = case.f64("k_cache").reshape(-1, KV_HEADS, HEAD)[:positions]
        v = case.f64("v_cache").reshape(-1, KV_HEADS, HEAD)[:positions]
    out = np.zeros((rows, Q_HEADS, HEAD))
    for r in range(rows):
        count = start + r + 1
        for h in range(Q_HEADS):
            weights = softmax(k[:count, h // 2] @ q[r, h] / np.sqrt(HEAD))
            out[r, h] = weights @ v[:count, h // 2]
    case.save("out", out.reshape(-1))


if __name__ == "__main__":
    case = Case()
    {"encoder": encoder, "qkv": qkv, "decoder": decoder}[case["kind"]](case)
