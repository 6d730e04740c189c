"""Quantised products: out = in x W^T (+ bias), stored, through GELU, or added to out."""
import numpy as np

from common import Case, dequantize, gelu

if __name__ == "__main__":
    case = Case()
    k, n, m, bits, group, has_bias, mode = case["record"]
    x = case.f64("in").reshape(m, k)
    w = dequantize(case.load("weight").reshape(n, -1), case.load("scales"), case.load("biases"),
                   bits, group, k)
    with np.errstate(invalid="ignore", over="ignore"):
        out = x @ w.T
        if has_bias:
            out = out + case.f64("bias")[None, :]
        if mode == 1:
            out = gelu(out)
        elif mode == 2:
            out = case.f64("out_initial").reshape(m, n) + out
    case.save("out", out.reshape(-1))
