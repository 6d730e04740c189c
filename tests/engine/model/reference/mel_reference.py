"""Reference of the level preparation and the chunked log-mel front end, in numpy.

Written from the front end's description, independently of the engine: the transform is numpy's
real FFT of each Hann-windowed frame (not a table product), the filterbank is computed from the
Slaney formulas here.

usage: mel_reference.py IN.f32 OUT.f16 [--prepare] [--tail N] [--prepared-out P.f32]
Prints one JSON object: chunks, valid, total, frames, samples.
"""
import argparse
import json
import sys

import numpy as np

SR = 16000
N_FFT = 400
HOP = 160
N_MELS = 128
CHUNK_FRAMES = 100
MAX_CHUNKS = 16


def prepare(x):
    x = np.asarray(x, dtype=np.float64)
    if x.size == 0:
        return np.zeros(8000, dtype=np.float32)
    x = np.where(np.isfinite(x), x, 0.0)
    for start in range(0, x.size, 16000):
        block = x[start:start + 16000]
        if block.size < 2400:
            continue
        peak = np.max(np.abs(block))
        rms = np.sqrt(max(np.mean(block * block), 0.0))
        if rms >= 0.0025 and 0.005 < peak < 0.48:
            x[start:start + 16000] = block * min(0.48 / peak, 10.0)
    p = np.max(np.abs(x))
    if 0.001 < p < 0.48:
        x = x * min(0.48 / p, 12.0)
    elif p > 1.0:
        x = x / p
    x = np.clip(x, -1.0, 1.0)
    if x.size < 8000:
        x = np.concatenate([x, np.zeros(8000 - x.size)])
    return x.astype(np.float32)


def hz_to_mel(f):
    return f / (200.0 / 3.0) if f < 1000.0 else 15.0 + np.log(f / 1000.0) * 27.0 / np.log(6.4)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp((m - 15.0) * np.log(6.4) / 27.0))


def filterbank():
    freqs = np.arange(N_FFT // 2 + 1) * SR / N_FFT
    pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), N_MELS + 2))
    fb = np.zeros((N_FFT // 2 + 1, N_MELS))
    for m in range(N_MELS):
        lo, mid, hi = pts[m], pts[m + 1], pts[m + 2]
        rise = (freqs - lo) / (mid - lo)
        fall = (hi - freqs) / (hi - mid)
        fb[:, m] = np.maximum(0.0, np.minimum(rise, fall)) * 2.0 / (hi - lo)
    return fb


def log_mel(x):
    x = np.asarray(x, dtype=np.float64)
    n = x.size
    padded = np.concatenate([x[1:201][::-1], x, x[n - 201:n - 1][::-1]])
    frames = n // HOP
    idx = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)[None, :]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    spectrum = np.fft.rfft(padded[idx] * window, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    mel = power @ filterbank()
    v = np.log10(np.maximum(mel, 1e-10))
    top = max(v.max(), -1e30) if v.size else -1e30
    return (np.maximum(v, top - 8.0) + 4.0) / 4.0


def chunked(mel):
    frames = mel.shape[0]
    chunks = min(-(-frames // CHUNK_FRAMES), MAX_CHUNKS)
    out = np.zeros((MAX_CHUNKS, N_MELS, CHUNK_FRAMES), dtype=np.float16)
    valid = []
    for c in range(chunks):
        f = min(CHUNK_FRAMES, frames - CHUNK_FRAMES * c)
        out[c, :, :f] = mel[CHUNK_FRAMES * c:CHUNK_FRAMES * c + f].T.astype(np.float16)
        valid.append(-(-f // 8))
    return out, chunks, valid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("inp")
    ap.add_argument("out")
    ap.add_argument("--prepare", action="store_true")
    ap.add_argument("--tail", type=int, default=0)
    ap.add_argument("--prepared-out")
    args = ap.parse_args()
    x = np.fromfile(args.inp, dtype="<f4")
    if args.prepare:
        x = prepare(x)
    if args.tail and x.size > args.tail:
        x = x[-args.tail:]
    if args.prepared_out:
        x.astype("<f4").tofile(args.prepared_out)
    mel = log_mel(x)
    out, chunks, valid = chunked(mel)
    out.astype("<f2").tofile(args.out)
    json.dump(dict(chunks=chunks, valid=valid, total=int(sum(valid)), frames=int(mel.shape[0]),
                   samples=int(x.size)), sys.stdout)


if __name__ == "__main__":
    main()
