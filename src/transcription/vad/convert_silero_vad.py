#!/usr/bin/python3
"""Converts the Silero v5 voice-activity network into the engine's VAD blob.

Reads the constants of the graph's 16 kHz branch (the top `If` on sr == 16000) and writes:
the bytes "lmgg", i32 version 1, i32 sample rate 16000, i32 window 512, i32 context 64, then one
record per tensor: i32 dimension count, i32 name length, i32 type (0, F32), one i32 extent per
dimension (fastest first), the name, the F32 data. Usage: convert_silero_vad.py INPUT.onnx OUT.bin
"""
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

TENSORS = [
    ("stft.forward_basis_buffer", (258, 1, 256)),
    ("encoder.0.reparam_conv.weight", (128, 129, 3)),
    ("encoder.0.reparam_conv.bias", (128,)),
    ("encoder.1.reparam_conv.weight", (64, 128, 3)),
    ("encoder.1.reparam_conv.bias", (64,)),
    ("encoder.2.reparam_conv.weight", (64, 64, 3)),
    ("encoder.2.reparam_conv.bias", (64,)),
    ("encoder.3.reparam_conv.weight", (128, 64, 3)),
    ("encoder.3.reparam_conv.bias", (128,)),
    ("decoder.rnn.weight_ih", (512, 128)),
    ("decoder.rnn.weight_hh", (512, 128)),
    ("decoder.rnn.bias_ih", (512,)),
    ("decoder.rnn.bias_hh", (512,)),
    ("decoder.decoder.2.weight", (1, 128, 1)),
    ("decoder.decoder.2.bias", (1,)),
]


def branch_16k(graph):
    """The subgraph the top-level If runs when sr equals 16000."""
    constants = {n.output[0]: numpy_helper.to_array(n.attribute[0].t) for n in graph.node if n.op_type == "Constant"}
    for node in graph.node:
        if node.op_type != "If":
            continue
        cond = next(n for n in graph.node if node.input[0] in n.output)
        compared = [i for i in cond.input if i in constants]
        if cond.op_type != "Equal" or not compared or int(constants[compared[0]]) != 16000:
            sys.exit("convert_silero_vad: the top If does not test sr == 16000")
        return next(a.g for a in node.attribute if a.name == "then_branch")
    sys.exit("convert_silero_vad: no sample-rate branch in the graph")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: convert_silero_vad.py INPUT.onnx OUTPUT.bin")
    graph = branch_16k(onnx.load(sys.argv[1]).graph)
    found = {}
    for node in graph.node:
        if node.op_type == "Constant":
            name = node.output[0].split("__")[-1]
            found[name] = numpy_helper.to_array(node.attribute[0].t)
    out = bytearray(b"lmgg")
    out += struct.pack("<iiii", 1, 16000, 512, 64)
    for name, shape in TENSORS:
        if name not in found:
            sys.exit(f"convert_silero_vad: {name} is missing")
        data = np.ascontiguousarray(found[name], dtype="<f4")
        if tuple(data.shape) != shape:
            sys.exit(f"convert_silero_vad: {name} has shape {data.shape}, expected {shape}")
        extents = list(reversed(shape))
        encoded = name.encode()
        out += struct.pack("<iii", len(extents), len(encoded), 0)
        out += struct.pack("<" + "i" * len(extents), *extents)
        out += encoded
        out += data.tobytes()
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
