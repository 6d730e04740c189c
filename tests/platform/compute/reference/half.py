"""fp16 conversions by numpy: float32 -> float16 (round to nearest even) and back."""
import numpy as np

from common import Case

if __name__ == "__main__":
    case = Case()
    case.save("narrowed", case.load("floats").astype(np.float16))
    case.save("widened", case.load("halves").astype(np.float32))
