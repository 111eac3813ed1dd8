#!/usr/bin/env python3
"""Reference computations for the speech runtime's tests, written from the model description in
numpy and independent of the C++ code: the mel front end (np.fft.rfft), the subsampling stack and
the conformer layers (convolutions as explicit sums, attention with the relative position of each
query and key indexed directly), the LSTM prediction network, the joint network and greedy TDT
decoding.

  reference.py --model FILE --out DIR [--samples N] [--window-frames W] [--mel-frames N]

writes into DIR: input.f32 (the test signal), mel.f32 (frames x bands), enc.f32 (encoder frames x
d, from mel.f32 or from a seeded random spectrogram of --mel-frames frames written as mel_in.f32),
and tokens.txt (one line per emitted token: id frame duration margin).
"""
import argparse
import os
import struct
import sys

import numpy as np

HEADER = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_mels", "ftype",
          "n_fft", "subsampling_factor", "n_subsampling_channels", "n_conv_kernel", "n_pred_dim",
          "n_pred_layers", "n_tdt_durations", "n_max_tokens"]


def read_model(path):
    data = open(path, "rb").read()
    pos = 4
    hp = {}
    for name in HEADER:
        hp[name] = struct.unpack_from("<i", data, pos)[0]
        pos += 4
    rows, cols = struct.unpack_from("<ii", data, pos)
    pos += 8
    bank = np.frombuffer(data, "<f4", rows * cols, pos).reshape(rows, cols).astype(np.float64)
    pos += 4 * rows * cols
    n_window = struct.unpack_from("<i", data, pos)[0]
    pos += 4
    window = np.frombuffer(data, "<f4", n_window, pos).astype(np.float64)
    pos += 4 * n_window
    durations = list(struct.unpack_from("<%dI" % hp["n_tdt_durations"], data, pos))
    pos += 4 * hp["n_tdt_durations"]
    n_pieces = struct.unpack_from("<i", data, pos)[0]
    pos += 4
    pieces = []
    for _ in range(n_pieces):
        n = struct.unpack_from("<I", data, pos)[0]
        pos += 4
        pieces.append(data[pos:pos + n].decode("utf-8"))
        pos += n
    weights = {}
    while pos < len(data):
        n_dims, name_len, ttype = struct.unpack_from("<iii", data, pos)
        pos += 12
        dims = list(struct.unpack_from("<%di" % n_dims, data, pos))
        pos += 4 * n_dims
        name = data[pos:pos + name_len].decode()
        pos += name_len
        count = int(np.prod(dims))
        if ttype == 0:
            values = np.frombuffer(data, "<f4", count, pos).astype(np.float64)
            pos += 4 * count
        elif ttype == 1:
            values = np.frombuffer(data, "<f2", count, pos).astype(np.float64)
            pos += 2 * count
        elif ttype == 26:
            values = np.frombuffer(data, "<i4", count, pos).astype(np.float64)
            pos += 4 * count
        else:
            raise ValueError("reference handles F32, F16 and I32 weights only")
        weights[name] = values.reshape(dims[::-1])
    return hp, bank, window, durations, pieces, weights


def log_mel(samples, bank, window, n_fft):
    x = samples.astype(np.float64)
    y = x.copy()
    y[1:] = x[1:] - 0.97 * x[:-1]
    pad = n_fft // 2
    padded = np.concatenate([np.zeros(pad), y, np.zeros(pad)])
    n_frames = (len(padded) - n_fft) // 160 + 1
    offset = (n_fft - len(window)) // 2
    out = np.zeros((n_frames, bank.shape[0]))
    for t in range(n_frames):
        seg = padded[160 * t:160 * t + len(window)]
        buf = np.zeros(n_fft)
        buf[offset:offset + len(seg)] = window[:len(seg)] * seg
        power = np.abs(np.fft.rfft(buf)) ** 2
        out[t] = np.log(bank @ power[:bank.shape[1]] + 2.0 ** -24)
    k = min(len(samples) // 160, n_frames)
    for m in range(out.shape[1]):
        if k >= 2:
            mean = out[:k, m].mean()
            dev = np.sqrt(((out[:k, m] - mean) ** 2).sum() / (k - 1)) + 0.00001
        else:
            mean = out[:k, m].mean() if k > 0 else 0.0
            dev = 1.0
        out[:, m] = (out[:, m] - mean) / dev
    return out


def conv3x3(x, w, b, depthwise):
    """x: channels x height x width; w: out x in x 3 x 3 (in = 1); stride 2, padding 1, explicit sum."""
    C, H, W = x.shape
    OH, OW = (H + 1) // 2, (W + 1) // 2
    xp = np.zeros((C, H + 2, W + 2))
    xp[:, 1:H + 1, 1:W + 1] = x
    out = np.zeros((w.shape[0], OH, OW))
    for kh in range(3):
        for kw in range(3):
            patch = xp[:, kh:kh + 2 * OH:2, kw:kw + 2 * OW:2]
            if depthwise:
                out += w[:, 0, kh, kw][:, None, None] * patch
            else:
                out += w[:, 0, kh, kw][:, None, None] * patch[0][None]
    return out + b.reshape(-1)[:, None, None]


def pointwise(x, w, b):
    C, H, W = x.shape
    out = np.zeros((w.shape[0], H, W))
    for ic in range(C):
        out += w[:, ic, 0, 0][:, None, None] * x[ic][None]
    return out + b.reshape(-1)[:, None, None]


def layer_norm(x, w, b):
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    return (x - mean) / np.sqrt(var + 0.00001) * w + b


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax_rows(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def pos_embedding(values, d):
    freqs = np.exp(-2.0 * np.arange(d // 2) * np.log(10000.0) / d)
    ang = np.asarray(values, dtype=np.float64)[:, None] * freqs[None, :]
    emb = np.zeros((len(values), d))
    emb[:, 0::2] = np.sin(ang)
    emb[:, 1::2] = np.cos(ang)
    return emb


def attention(a, W, pre, h, V):
    """a: T x d. Scores from the relative position i - j of each pair, band |i - j| <= 128 above 8192."""
    T, d = a.shape
    x = d // h
    q = a @ W[pre + "self_attn.linear_q.weight"].T
    k = a @ W[pre + "self_attn.linear_k.weight"].T
    v = a @ W[pre + "self_attn.linear_v.weight"].T
    u = W[pre + "self_attn.pos_bias_u"]
    vb = W[pre + "self_attn.pos_bias_v"]
    wpos = W[pre + "self_attn.linear_pos.weight"]
    out = np.zeros((T, d))
    key_ok = np.arange(T) < V
    if T <= 8192:
        rel = np.arange(T)[:, None] - np.arange(T)[None, :]          # i - j
        p_all = pos_embedding(np.arange(T - 1, -T, -1), d) @ wpos.T    # row r: value T - 1 - r
        for n in range(h):
            sl = slice(n * x, n * x + x)
            qu = q[:, sl] + u[n]
            qv = q[:, sl] + vb[n]
            p = p_all[:, sl]
            bd = (qv @ p.T)[np.arange(T)[:, None], (T - 1) - rel]     # p of value i - j
            s = (qu @ k[:, sl].T + bd) / np.sqrt(x)
            s = np.where(key_ok[None, :], s, -1e30)
            out[:, sl] = softmax_rows(s) @ v[:, sl]
        return out
    offs = np.arange(-128, 129)                                        # j - i
    p_all = pos_embedding(-offs, d) @ wpos.T                           # value i - j = -offs
    idx = np.arange(T)[:, None] + offs[None, :]
    valid = (idx >= 0) & (idx < V)
    idxc = np.clip(idx, 0, T - 1)
    for n in range(h):
        sl = slice(n * x, n * x + x)
        qu = q[:, sl] + u[n]
        qv = q[:, sl] + vb[n]
        ks = k[:, sl][idxc]                                            # T x 257 x x
        s = (np.einsum("tx,tcx->tc", qu, ks) + qv @ p_all[:, sl].T) / np.sqrt(x)
        s = np.where(valid, s, -1e30)
        pr = softmax_rows(s)
        out[:, sl] = np.einsum("tc,tcx->tx", pr, v[:, sl][idxc])
    return out


def encode(mel, W, hp, n_len):
    """mel: N x M (zeros past the input); n_len: mel frames that hold input."""
    M, d, h, K = hp["n_mels"], hp["n_audio_state"], hp["n_audio_head"], hp["n_conv_kernel"]
    s = hp["subsampling_factor"]
    x = mel[None, :, :]                                                # 1 x N x M
    p = "encoder.pre_encode."
    x = np.maximum(conv3x3(x, W[p + "conv.0.weight"], W[p + "conv.0.bias"], False), 0)
    x = conv3x3(x, W[p + "conv.2.weight"], W[p + "conv.2.bias"], True)
    x = np.maximum(pointwise(x, W[p + "conv.3.weight"], W[p + "conv.3.bias"]), 0)
    x = conv3x3(x, W[p + "conv.5.weight"], W[p + "conv.5.bias"], True)
    x = np.maximum(pointwise(x, W[p + "conv.6.weight"], W[p + "conv.6.bias"]), 0)
    F, T, Wd = x.shape
    feat = x.transpose(1, 0, 2).reshape(T, F * Wd)
    X = feat @ W[p + "out.weight"].T + W[p + "out.bias"]
    V = (n_len + s - 1) // s
    for il in range(hp["n_audio_layer"]):
        pre = "encoder.layers.%d." % il
        def ff(X, which):
            y = layer_norm(X, W[pre + "norm_feed_forward%d.weight" % which], W[pre + "norm_feed_forward%d.bias" % which])
            y = silu(y @ W[pre + "feed_forward%d.linear1.weight" % which].T)
            return X + 0.5 * (y @ W[pre + "feed_forward%d.linear2.weight" % which].T)
        X = ff(X, 1)
        a = layer_norm(X, W[pre + "norm_self_att.weight"], W[pre + "norm_self_att.bias"])
        X = X + attention(a, W, pre, h, V) @ W[pre + "self_attn.linear_out.weight"].T
        b = layer_norm(X, W[pre + "norm_conv.weight"], W[pre + "norm_conv.bias"])
        b = b @ W[pre + "conv.pointwise_conv1.weight"].T
        b = b[:, :d] * sigmoid(b[:, d:])
        pad = (K - 1) // 2
        bp = np.concatenate([np.zeros((pad, d)), b, np.zeros((pad, d))])
        dw = W[pre + "conv.depthwise_conv.weight"]                     # d x K
        c = np.zeros((T, d))
        for tap in range(K):
            c += bp[tap:tap + T] * dw[:, tap][None, :]
        c = (c - W[pre + "conv.batch_norm.running_mean"]) / np.sqrt(W[pre + "conv.batch_norm.running_var"])
        c = c * W[pre + "conv.batch_norm.weight"] + W[pre + "conv.batch_norm.bias"]
        X = X + silu(c) @ W[pre + "conv.pointwise_conv2.weight"].T
        X = ff(X, 2)
        X = layer_norm(X, W[pre + "norm_out.weight"], W[pre + "norm_out.bias"])
    return X


def greedy(enc, W, hp, durations, n_blank):
    P = hp["n_pred_dim"]
    layers = hp["n_pred_layers"]
    hs = [np.zeros(P) for _ in range(layers)]
    cs = [np.zeros(P) for _ in range(layers)]

    def predict(tok):
        x = W["decoder.prediction.embed.weight"][tok]
        for l in range(layers):
            g = (W["decoder.prediction.dec_rnn.lstm.weight_ih_l%d" % l] @ x +
                 W["decoder.prediction.dec_rnn.lstm.weight_hh_l%d" % l] @ hs[l] +
                 W["decoder.prediction.dec_rnn.lstm.bias_h_l%d" % l])
            i, f, o, cand = sigmoid(g[:P]), sigmoid(g[P:2 * P]), sigmoid(g[2 * P:3 * P]), np.tanh(g[3 * P:])
            cs[l] = f * cs[l] + i * cand
            hs[l] = o * np.tanh(cs[l])
            x = hs[l]
        return W["joint.pred.weight"] @ x + W["joint.pred.bias"]

    pred = predict(n_blank)
    T = enc.shape[0]
    t, m, out = 0, 0, []
    D = len(durations)
    while t < T:
        e = W["joint.enc.weight"] @ enc[t] + W["joint.enc.bias"]
        logits = W["joint.joint_net.2.weight"] @ np.maximum(e + pred, 0) + W["joint.joint_net.2.bias"]
        tok = logits[:n_blank + 1]
        k = int(np.argmax(tok))
        srt = np.sort(tok)
        margin = srt[-1] - srt[-2]
        n = int(np.argmax(logits[n_blank + 1:n_blank + 1 + D])) if D >= 2 else 0
        dsrt = np.sort(logits[n_blank + 1:n_blank + 1 + D])
        if D >= 2:
            margin = min(margin, dsrt[-1] - dsrt[-2])
        dur = durations[n]
        if k == n_blank:
            t += dur if dur > 0 else 1
            m = 0
            continue
        out.append((k, t, dur, margin))
        pred = predict(k)
        if dur > 0:
            t += dur
            m = 0
        else:
            m += 1
            if m >= hp["n_max_tokens"]:
                m = 0
                t += 1
    return out


def test_signal(n):
    rng = np.random.default_rng(11)
    t = np.arange(n) / 16000.0
    tone = np.where(np.arange(n) >= n // 2, 0.5 * np.sin(2 * np.pi * 1000.0 * t), 0.0)
    return (tone + 0.01 * rng.standard_normal(n)).astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--samples", type=int, default=16000)
    ap.add_argument("--mel-frames", type=int, default=0, help="encode a seeded random spectrogram of this length")
    ap.add_argument("--window-frames", type=int, default=0, help="encoder window in mel frames (default: input)")
    ap.add_argument("--no-mel", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    hp, bank, window, durations, pieces, W = read_model(args.model)
    if len(window) == 0:
        window = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(hp["n_fft"]) / hp["n_fft"]))
    if args.mel_frames > 0:
        mel = np.random.default_rng(5).standard_normal((args.mel_frames, hp["n_mels"]))
        mel.astype("<f4").tofile(os.path.join(args.out, "mel_in.f32"))
        mel = mel.astype(np.float32).astype(np.float64)
    else:
        samples = test_signal(args.samples)
        samples.astype("<f4").tofile(os.path.join(args.out, "input.f32"))
        mel = log_mel(samples.astype(np.float64), bank, window, hp["n_fft"])
        mel.astype("<f4").tofile(os.path.join(args.out, "mel.f32"))
        mel = mel.astype(np.float32).astype(np.float64)
    n_len = mel.shape[0]
    N = args.window_frames or n_len
    inp = np.zeros((N, hp["n_mels"]))
    inp[:min(N, n_len)] = mel[:min(N, n_len)]
    enc = encode(inp, W, hp, n_len)
    enc.astype("<f4").tofile(os.path.join(args.out, "enc.f32"))
    with open(os.path.join(args.out, "tokens.txt"), "w") as f:
        for k, t, dur, margin in greedy(enc, W, hp, durations, len(pieces)):
            f.write("%d %d %d %.6f\n" % (k, t, dur, margin))
    return 0


if __name__ == "__main__":
    sys.exit(main())
