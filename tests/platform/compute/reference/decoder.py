"""Decoder helpers: SwiGLU, embedding lookup with audio rows, the argmax over candidates.

SwiGLU: a gate/up row holds F gate values then F up values; out = silu(gate) * up.
Embeddings: row r takes audio row r - start for start <= r < end, else the dequantised table
row rowmap[id] (id itself without a row map).
Argmax: scores are the logits of the active ids, then dot(normed row, extra row) of each extra
candidate; a recent id's score is divided by the penalty when positive, else multiplied; the
first highest non-NaN score wins. Slot write_slot + r gets row r's winner; a decode step
(write_slot > 0) also writes slot 0 and the recent window at recent_count.
"""
import numpy as np

from common import Case, dequantize, silu


def swiglu(case):
    ffn = case["ffn"]
    gu = case.f64("gate_up").reshape(-1, 2 * ffn)
    with np.errstate(invalid="ignore", over="ignore"):
        case.save("out", (silu(gu[:, :ffn]) * gu[:, ffn:]).reshape(-1))


def embeds(case):
    rows, start, end, bits, group = case["record"]
    width = case["width"]
    ids = case.load("ids")
    table_rows = case["table_rows"]
    table = dequantize(case.load("weight").reshape(table_rows, -1), case.load("scales"),
                       case.load("biases"), bits, group, width)
    row_map = case.load("row_map") if case["has_row_map"] else None
    audio = case.f64("audio").reshape(-1, width) if end > start else None
    out = np.zeros((rows, width))
    for r in range(rows):
        if start <= r < end:
            out[r] = audio[r - start]
        else:
            out[r] = table[row_map[ids[r]] if row_map is not None else ids[r]]
    case.save("out", out.reshape(-1))


def argmax(case):
    active_count, extra_count, _, penalty, write_slot, recent_count, dim4 = case["record"]
    rows = case["rows"]
    dim = 4 * dim4
    logits = case.f64("logits").reshape(rows, active_count)
    active = case.load("active_ids")
    recent = case.load("recent_initial").copy()
    slots = case.load("slots_initial").copy()
    if extra_count:
        normed = case.f64("normed").reshape(rows, dim)
        extra = case.f64("extra_rows").reshape(extra_count, dim)
        extra_ids = case.load("extra_ids")
    recent_set = set(int(i) for i in recent)
    for r in range(rows):
        candidates = [(int(active[i]), logits[r, i]) for i in range(active_count)]
        if extra_count:
            candidates += [(int(extra_ids[e]), float(normed[r] @ extra[e])) for e in range(extra_count)]
        best_id, best = candidates[0][0], None
        for token, score in candidates:
            if token in recent_set and penalty != 1.0:
                score = score / penalty if score > 0 else score * penalty
            if np.isnan(score):
                continue
            if best is None or score > best:
                best, best_id = score, token
        slots[write_slot + r] = best_id
        if write_slot > 0:
            slots[0] = best_id
            recent[recent_count] = best_id
    case.save("slots", slots)
    case.save("recent", recent)


if __name__ == "__main__":
    case = Case()
    {"swiglu": swiglu, "embeds": embeds, "argmax": argmax}[case["kind"]](case)
