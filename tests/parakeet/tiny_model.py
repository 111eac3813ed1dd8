#!/usr/bin/env python3
"""Writes small Parakeet TDT model files in the legacy layout, for the runtime's tests.

The layout is written here from the file description, independently of the C++ loader:
magic, fifteen i32 header fields, the mel filter bank, the analysis window, the duration table,
the vocabulary, then one record per weight (i32 dims, i32 name length, i32 type, the extents
fastest first, the name, the packed data).

  tiny_model.py --out FILE [options]     one model, with optional faults
  tiny_model.py --suite DIR              every model the tests read

Next to each model FILE a FILE.sections lists the byte offset where each section ends and each
record starts, so tests can cut the file at every boundary.
"""
import argparse
import os
import struct
import sys

import numpy as np

MAGIC = 0x67676D6C
MARK = "\u2581"

HEADER_FIELDS = [
    "n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_mels", "ftype",
    "n_fft", "subsampling_factor", "n_subsampling_channels", "n_conv_kernel", "n_pred_dim",
    "n_pred_layers", "n_tdt_durations", "n_max_tokens",
]

BASE_PIECES = ["<unk>", MARK + "hel", "lo", MARK + "world", ",", ".", MARK + "a", "b", MARK + "b",
               MARK, "a", MARK + "the", "he", "llo", "x", "y"]

TYPE_F32, TYPE_F16, TYPE_Q8_0, TYPE_I32 = 0, 1, 8, 26


def default_config():
    return {
        "n_vocab": 16, "n_audio_ctx": 300, "n_audio_state": 16, "n_audio_head": 2,
        "n_audio_layer": 2, "n_mels": 16, "ftype": 0, "n_fft": 512, "subsampling_factor": 8,
        "n_subsampling_channels": 4, "n_conv_kernel": 3, "n_pred_dim": 8, "n_pred_layers": 1,
        "n_tdt_durations": 5, "n_max_tokens": 10,
    }


def mel_filter_bank(n_mels, n_fft, sr=16000):
    """Triangular filters evenly spaced on the mel scale, one row of FFT-bin weights per band."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bins = n_fft // 2 + 1
    freqs = np.linspace(0, sr / 2, bins)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    bank = np.zeros((n_mels, bins), dtype=np.float32)
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        rise = (freqs - lo) / (mid - lo)
        fall = (hi - freqs) / (hi - mid)
        bank[m] = np.maximum(0.0, np.minimum(rise, fall))
    return bank


def weight_table(cfg, wtype):
    """(name, shape fastest first, type) of every weight, in file order."""
    d, F, M, s = cfg["n_audio_state"], cfg["n_subsampling_channels"], cfg["n_mels"], cfg["subsampling_factor"]
    h, K, V, D, P = cfg["n_audio_head"], cfg["n_conv_kernel"], cfg["n_vocab"], cfg["n_tdt_durations"], cfg["n_pred_dim"]
    W = wtype
    block = 32 if W == TYPE_Q8_0 else 1
    Wp = TYPE_F32 if (block >= 2 and P % block != 0) else W
    f32 = TYPE_F32
    t = [("encoder.pre_encode.out.weight", [(M // s) * F, d], W),
         ("encoder.pre_encode.out.bias", [d], f32)]
    for n in (0, 2, 3, 5, 6):
        depthwise = n in (0, 2, 5)
        t.append(("encoder.pre_encode.conv.%d.weight" % n, [3, 3, 1, F] if depthwise else [1, 1, F, F], f32))
        t.append(("encoder.pre_encode.conv.%d.bias" % n, [1, 1, F, 1], f32))
    for i in range(cfg["n_audio_layer"]):
        p = "encoder.layers.%d." % i
        t += [
            (p + "norm_feed_forward1.weight", [d], f32), (p + "norm_feed_forward1.bias", [d], f32),
            (p + "feed_forward1.linear1.weight", [d, 4 * d], W), (p + "feed_forward1.linear2.weight", [4 * d, d], W),
            (p + "norm_conv.weight", [d], f32), (p + "norm_conv.bias", [d], f32),
            (p + "conv.pointwise_conv1.weight", [d, 2 * d], W), (p + "conv.depthwise_conv.weight", [K, d], f32),
            (p + "conv.batch_norm.weight", [d], f32), (p + "conv.batch_norm.bias", [d], f32),
            (p + "conv.batch_norm.running_mean", [d], f32), (p + "conv.batch_norm.running_var", [d], f32),
            (p + "conv.batch_norm.num_batches_tracked", [1], TYPE_I32),
            (p + "conv.pointwise_conv2.weight", [d, d], W),
            (p + "norm_self_att.weight", [d], f32), (p + "norm_self_att.bias", [d], f32),
            (p + "self_attn.pos_bias_u", [d // h, h], f32), (p + "self_attn.pos_bias_v", [d // h, h], f32),
            (p + "self_attn.linear_q.weight", [d, d], W), (p + "self_attn.linear_k.weight", [d, d], W),
            (p + "self_attn.linear_v.weight", [d, d], W), (p + "self_attn.linear_out.weight", [d, d], W),
            (p + "self_attn.linear_pos.weight", [d, d], W),
            (p + "norm_feed_forward2.weight", [d], f32), (p + "norm_feed_forward2.bias", [d], f32),
            (p + "feed_forward2.linear1.weight", [d, 4 * d], W), (p + "feed_forward2.linear2.weight", [4 * d, d], W),
            (p + "norm_out.weight", [d], f32), (p + "norm_out.bias", [d], f32),
        ]
    t.append(("decoder.prediction.embed.weight", [P, V + 1], Wp))
    for i in range(cfg["n_pred_layers"]):
        t += [("decoder.prediction.dec_rnn.lstm.weight_ih_l%d" % i, [P, 4 * P], Wp),
              ("decoder.prediction.dec_rnn.lstm.weight_hh_l%d" % i, [P, 4 * P], Wp),
              ("decoder.prediction.dec_rnn.lstm.bias_h_l%d" % i, [4 * P], f32)]
    t += [("joint.pred.weight", [P, P], Wp), ("joint.pred.bias", [P], f32),
          ("joint.enc.weight", [d, P], W), ("joint.enc.bias", [P], f32),
          ("joint.joint_net.2.weight", [P, V + D + 1], Wp), ("joint.joint_net.2.bias", [V + D + 1], f32)]
    return t


def scripted_values(name, shape, cfg, script):
    """Weights of a hand-crafted model: the encoder's output is its last norm_out bias (zero weights),
    the LSTM forgets everything (forget bias -30, input and output +30) so the prediction depends
    on the last token only, and column e of the joint network scripts what follows token e:
    script maps a previous id (the blank for the start) to (next id, duration index)."""
    V, D, P = cfg["n_vocab"], cfg["n_tdt_durations"], cfg["n_pred_dim"]
    values = np.zeros(shape[::-1])
    if name.endswith("running_var"):
        values[...] = 1.0
    elif name.endswith("num_batches_tracked"):
        values[...] = 1000
    elif name.endswith("norm_out.bias"):
        values[...] = 0.25
    elif name == "decoder.prediction.embed.weight":
        values[np.arange(V + 1), np.arange(V + 1) % P] = 1.0
    elif name.startswith("decoder.prediction.dec_rnn.lstm.weight_ih"):
        values[3 * P + np.arange(P), np.arange(P)] = 3.0
    elif name.startswith("decoder.prediction.dec_rnn.lstm.bias_h"):
        values[0:P] = 30.0
        values[P:2 * P] = -30.0
        values[2 * P:3 * P] = 30.0
    elif name == "joint.pred.weight":
        values[np.arange(P), np.arange(P)] = 1.0
    elif name == "joint.joint_net.2.weight":
        for prev, (nxt, dur_index) in script.items():
            values[nxt, prev % P] = 10.0
            values[V + 1 + dur_index, prev % P] = 10.0
    return values


def pack(values, ttype):
    """Packs float values (numpy, slowest dimension first) as the element type."""
    if ttype == TYPE_F32:
        return values.astype("<f4").tobytes()
    if ttype == TYPE_F16:
        return values.astype("<f2").tobytes()
    if ttype == TYPE_I32:
        return values.astype("<i4").tobytes()
    if ttype == TYPE_Q8_0:
        rows = values.reshape(-1, 32).astype(np.float32)
        amax = np.abs(rows).max(axis=1)
        scale = (amax / 127.0).astype(np.float16)
        inv = np.where(scale.astype(np.float32) != 0, 1.0 / np.maximum(scale.astype(np.float32), 1e-30), 0.0)
        q = np.clip(np.rint(rows * inv[:, None]), -127, 127).astype(np.int8)
        out = bytearray()
        for sc, qs in zip(scale, q):
            out += sc.astype("<f2").tobytes() + qs.tobytes()
        return bytes(out)
    raise ValueError("cannot pack type %d" % ttype)


def build(opts):
    cfg = default_config()
    cfg.update(opts.get("config", {}))
    header = dict(cfg)
    header.update(opts.get("header", {}))
    rng = np.random.default_rng(opts.get("seed", 7))
    wtype = {0: TYPE_F32, 1: TYPE_F16, 7: TYPE_Q8_0}.get(cfg["ftype"] % 1000, TYPE_F32)

    out = bytearray()
    sections = []
    out += struct.pack("<I", 0x12345678 if opts.get("bad_magic") else MAGIC)
    for field in HEADER_FIELDS:
        out += struct.pack("<i", header[field])
    sections.append(("header", len(out)))

    bank = mel_filter_bank(cfg["n_mels"], cfg["n_fft"])
    rows, cols = opts.get("filter_dims", bank.shape)
    out += struct.pack("<ii", rows, cols)
    out += bank.astype("<f4").tobytes()
    sections.append(("filter bank", len(out)))

    n_window = opts.get("window", 400)
    window = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(n_window) / max(n_window, 1)))
    out += struct.pack("<i", opts.get("window_count", n_window))
    out += window.astype("<f4").tobytes()
    sections.append(("window", len(out)))

    for v in opts.get("durations", [0, 1, 2, 3, 4])[: cfg["n_tdt_durations"]]:
        out += struct.pack("<I", v)
    sections.append(("durations", len(out)))

    pieces = list(opts.get("pieces", BASE_PIECES))
    out += struct.pack("<i", opts.get("vocab_count", len(pieces)))
    for p in pieces:
        raw = p.encode("utf-8")
        out += struct.pack("<I", opts.get("piece_length", len(raw)))
        out += raw
    sections.append(("vocabulary", len(out)))

    if not opts.get("no_records"):
        omit = set(opts.get("omit", []))
        for name, shape, ttype in weight_table(cfg, wtype):
            if name in omit:
                continue
            if "script" in opts:
                values = scripted_values(name, shape, cfg, {int(k): v for k, v in opts["script"].items()})
            elif name.endswith("running_var"):
                values = rng.uniform(0.5, 1.5, size=shape[::-1])
            elif ttype == TYPE_I32:
                values = np.full(shape[::-1], 1000)
            else:
                values = rng.standard_normal(size=shape[::-1]) * 0.2
            rec_shape = list(shape)
            rec_type = opts.get("type_override", {}).get(name, ttype)
            if name == opts.get("wrong_shape"):
                rec_shape = rec_shape[::-1] if len(rec_shape) > 1 else [rec_shape[0] + 1]
            n_dims = len(rec_shape)
            if name == opts.get("five_dims"):
                n_dims = 5
                rec_shape = rec_shape + [1] * (5 - len(rec_shape))
            raw = name.encode()
            sections.append(("record " + name, len(out)))
            out += struct.pack("<iii", n_dims, len(raw), rec_type)
            for e in rec_shape:
                out += struct.pack("<i", e)
            out += raw
            out += pack(values, ttype)
        if opts.get("unknown_name"):
            raw = b"encoder.layers.99.mystery.weight"
            sections.append(("record mystery", len(out)))
            out += struct.pack("<iii", 1, len(raw), TYPE_F32) + struct.pack("<i", 4) + raw
            out += np.zeros(4, dtype="<f4").tobytes()
    sections.append(("end", len(out)))

    cut = opts.get("cut")
    if cut is not None:
        out = out[: cut if cut >= 0 else len(out) + cut]
    return bytes(out), sections


def write(path, opts):
    data, sections = build(opts)
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".sections", "w") as f:
        for name, offset in sections:
            f.write("%d %s\n" % (offset, name))


def suite(folder):
    os.makedirs(folder, exist_ok=True)
    q8 = {"ftype": 7, "n_audio_state": 32, "n_subsampling_channels": 16}
    models = {
        "f32.bin": {},
        "f16_two_lstm.bin": {"config": {"ftype": 1, "n_pred_layers": 2}},
        "f16_qntvr.bin": {"config": {"ftype": 1001}},
        "q8_0.bin": {"config": q8},
        "layers17.bin": {"config": {"n_audio_layer": 17}},
        "bad_magic.bin": {"bad_magic": True},
        "ctx5001.bin": {"header": {"n_audio_ctx": 5001}},
        "ctx0.bin": {"header": {"n_audio_ctx": 0}},
        "ftype9.bin": {"header": {"ftype": 9}},
        "bos_s.bin": {"pieces": BASE_PIECES[:14] + ["<s>", "</s>"]},
        "bos_tr.bin": {"pieces": BASE_PIECES[:14] + ["<|startoftranscript|>", "<|endoftext|>"]},
        "five_dims.bin": {"five_dims": "encoder.layers.0.norm_conv.weight"},
        "unknown_name.bin": {"unknown_name": True},
        "wrong_shape.bin": {"wrong_shape": "encoder.layers.1.self_attn.pos_bias_u"},
        "missing.bin": {"omit": ["joint.enc.bias", "encoder.layers.0.conv.batch_norm.num_batches_tracked"]},
        "no_records.bin": {"no_records": True},
        "filter_bins.bin": {"filter_dims": (16, 300)},
        "window_long.bin": {"window": 400, "window_count": 513},
        "vocab_count.bin": {"vocab_count": 17},
        "piece_long.bin": {"piece_length": 5000},
        "duration_big.bin": {"durations": [0, 1, 2, 3, 0x80000000]},
        "ttype_q4.bin": {"type_override": {"joint.pred.bias": 2}},
        "ttype_43.bin": {"type_override": {"joint.pred.bias": 43}},
    }
    # Hand-crafted decoders (blank id 16, "\u2581hel" 1, "lo" 2, "\u2581world" 3, "." 5, "\u2581a" 6).
    scripted = {"n_pred_dim": 32}
    models.update({
        "seed2.bin": {"seed": 23},
        "window0.bin": {"window": 0},
        "script_hello.bin": {"config": scripted, "script": {16: (1, 2), 1: (2, 1), 2: (3, 3), 3: (5, 1), 5: (16, 4)}},
        "script_period_first.bin": {"config": scripted, "script": {16: (5, 2), 5: (3, 1), 3: (16, 4)}},
        "script_blank.bin": {"config": scripted, "script": {16: (16, 4)}},
        "script_equal.bin": {"config": scripted, "script": {}},
        "script_a4.bin": {"config": scripted, "script": {16: (6, 4), 6: (6, 4)}},
        "script_a0.bin": {"config": scripted, "script": {16: (6, 0), 6: (6, 0)}},
        "script_jump.bin": {"config": scripted, "durations": [0, 1, 2, 3, 40], "script": {16: (1, 4)}},
        "script_special.bin": {"config": scripted, "script": {16: (0, 4), 0: (0, 4)}},
    })
    for name, opts in models.items():
        write(os.path.join(folder, name), opts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--suite", help="write every test model into this folder")
    ap.add_argument("--out", help="write one model to this file")
    ap.add_argument("--ftype", type=int, default=0)
    ap.add_argument("--lstm-layers", type=int, default=1)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--bad-magic", action="store_true")
    ap.add_argument("--config", action="append", default=[], metavar="FIELD=VALUE",
                    help="model shape (weights follow it)")
    ap.add_argument("--set", action="append", default=[], metavar="FIELD=VALUE", help="header value as written")
    ap.add_argument("--omit", action="append", default=[], metavar="NAME", help="leave a record out")
    ap.add_argument("--no-records", action="store_true")
    ap.add_argument("--five-dims", metavar="NAME")
    ap.add_argument("--unknown-name", action="store_true")
    ap.add_argument("--wrong-shape", metavar="NAME")
    ap.add_argument("--cut", type=int, help="keep this many bytes (negative: drop from the end)")
    args = ap.parse_args()
    if args.suite:
        suite(args.suite)
        return 0
    if not args.out:
        ap.error("--out or --suite is needed")
    opts = {"config": {"ftype": args.ftype, "n_pred_layers": args.lstm_layers}, "seed": args.seed,
            "bad_magic": args.bad_magic, "omit": args.omit, "no_records": args.no_records,
            "five_dims": args.five_dims, "unknown_name": args.unknown_name, "wrong_shape": args.wrong_shape,
            "cut": args.cut, "header": {}}
    if args.ftype % 1000 == 7:
        opts["config"].update({"n_audio_state": 32, "n_subsampling_channels": 16})
    for item in args.config:
        field, value = item.split("=", 1)
        opts["config"][field] = int(value)
    for item in args.set:
        field, value = item.split("=", 1)
        opts["header"][field] = int(value)
    write(args.out, opts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
