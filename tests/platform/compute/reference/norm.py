"""Row norms: layer norm (weight and bias, epsilon 1e-5) and RMS norm (weight, 1e-6)."""
import numpy as np

from common import Case

LAYER_NORM_EPS = 1e-5
RMS_NORM_EPS = 1e-6

if __name__ == "__main__":
    case = Case()
    width = case["width"]
    x = case.f64("in").reshape(-1, width)
    w = case.f64("weight")
    with np.errstate(invalid="ignore", over="ignore"):
        if case["kind"] == "layer":
            mean = x.mean(axis=1, keepdims=True)
            var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
            out = (x - mean) / np.sqrt(var + LAYER_NORM_EPS) * w + case.f64("bias")
        else:
            out = x / np.sqrt((x * x).mean(axis=1, keepdims=True) + RMS_NORM_EPS) * w
    case.save("out", out.reshape(-1))
