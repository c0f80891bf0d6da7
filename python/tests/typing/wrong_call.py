"""A call that the type stub must refuse: a rate given as a string."""
import numpy as np

import tavori

tavori.resample(np.zeros(100, dtype=np.float32), "44100", 16000)
