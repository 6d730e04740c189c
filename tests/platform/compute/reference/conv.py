"""Audio front end: stride-2 3x3 convolution with GELU, flattening, position add."""
import numpy as np

from common import Case, gelu

CONV_ROWS = 13
CHANNELS = 480
FREQ = 16


def conv2d(case):
    chunks, in_h, in_w, in_ch, out_h, out_w, out_ch = case["record"]
    x = case.f64("in").reshape(chunks, in_ch, in_h, in_w)
    w = case.f64("weight")
    if case["layout"] == 1:  # [out][3][3][in]
        w = w.reshape(out_ch, 3, 3, in_ch).transpose(0, 3, 1, 2)
    else:
        w = w.reshape(out_ch, in_ch, 3, 3)
    bias = case.f64("bias")
    padded = np.zeros((chunks, in_ch, in_h + 2, in_w + 2))
    padded[:, :, 1 : in_h + 1, 1 : in_w + 1] = x
    out = np.zeros((chunks, out_ch, out_h, out_w))
    for ky in range(3):
        for kx in range(3):
            patch = padded[:, :, ky : ky + 2 * out_h : 2, kx : kx + 2 * out_w : 2]
            out += np.einsum("cihw,oi->cohw", patch, w[:, :, ky, kx])
    out += bias[None, :, None, None]
    case.save("out", gelu(out).reshape(-1))


def flatten(case):
    chunks = case["chunks"]
    x = case.f64("in").reshape(chunks, CHANNELS, FREQ, CONV_ROWS)
    # (chunk, channel, frequency, time) -> one row per time step, channel-major.
    case.save("out", x.transpose(0, 3, 1, 2).reshape(-1))


def add_pos(case):
    width = case["width"]
    conv = case.f64("conv").reshape(-1, CONV_ROWS, width)
    pos = case.f64("pos").reshape(CONV_ROWS, width)
    out = case.f64("out_initial").reshape(-1, width)
    for c, (length, offset) in enumerate(zip(case["lengths"], case["offsets"])):
        for t in range(length):
            out[offset + t] = conv[c, t] + pos[t]
    case.save("out", out.reshape(-1))


if __name__ == "__main__":
    case = Case()
    {"conv2d": conv2d, "flatten": flatten, "add_pos": add_pos}[case["kind"]](case)
