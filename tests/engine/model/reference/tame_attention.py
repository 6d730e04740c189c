"""Scales the query and key projections of every encoder layer of a generated model folder in
place, so that attention scores are a few units rather than thousands.

The generator's random projections give scores so large that the softmax picks one key per
row; two nearly equal top scores then decide on the last bit of fp16, and two correct
implementations disagree on whole rows. With scores of a few units the attention is smooth
and a comparison within rounding is meaningful.

usage: tame_attention.py MODEL_DIR FACTOR
"""
import json
import os
import sys

import numpy as np


def main():
    folder, factor = sys.argv[1], float(sys.argv[2])
    path = os.path.join(folder, "model.safetensors")
    with open(path, "rb") as f:
        n = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(n))
    data = np.memmap(path, dtype=np.uint8, mode="r+")
    start = 8 + n
    touched = 0
    for name, entry in header.items():
        if name == "__metadata__" or ".self_attn." not in name:
            continue
        if not any(p in name for p in (".q_proj.", ".k_proj.")) or name.endswith(".weight"):
            continue
        b, e = entry["data_offsets"]
        view = data[start + b:start + e].view("<f2")
        view[:] = (view.astype(np.float32) * factor).astype(np.float16)
        touched += 1
    data.flush()
    json.dump(dict(tensors=touched), sys.stdout)


if __name__ == "__main__":
    main()
