// The FastConformer encoder: the convolutional subsampling stack, relative-position embeddings and
// the conformer layers, built as one graph per window and run on the state's encode scheduler.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "parakeet/parakeet_internal.h"

namespace {

// Above this many encoder frames, the graph switches from full to banded attention.
constexpr int kFullAttentionLimit = 8192;  // encoder frames
// Queries are handled in blocks of 256, each block sees a 512-key window, and the band reaches 128
// frames on either side of each query.
constexpr int kBandBlock = 256;
constexpr int kBandWindow = 512;
constexpr int kBandPad = 128;
// Additive score that effectively removes a key from the softmax.
constexpr float kMaskOff = -1e30f;

// Uses the window set by parakeet_ensure_encode_sched, falling back to the model's context length
// when none is set.
int encoder_window(const parakeet_context& ctx, const parakeet_state& state) {
  return state.enc_window > 0 ? state.enc_window : ctx.model.hparams.n_audio_ctx;
}

// Frames the subsampling stack yields: three halvings, each rounding up.
int encoder_frames(int n_mel_frames) {
  // For example, 3000 becomes 1500, then 750, then 375. 3001 becomes 1501, then 751, then 376.
  int t = n_mel_frames;
  for (int i = 0; i < 3; ++i) t = (t + 1) / 2;
  return t;
}

// Normalizes over the first dimension with epsilon 1e-5, then scales by w and shifts by b.
tensor::Tensor* layer_norm(tensor::Context& c, tensor::Tensor* x, tensor::Tensor* w, tensor::Tensor* b) {
  return tensor::Add(c, tensor::Mul(c, tensor::Norm(c, x, 0.00001f), w), b);
}

// 1x1 convolution of a [W, H, C] image with a [1, 1, C, C] weight.
tensor::Tensor* pointwise_2d(tensor::Context& c, tensor::Tensor* x, tensor::Tensor* w) {
  const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
  // Flattens the image to [W*H, C] and transposes it so the channels are contracted by MulMat. The
  // output channel count comes from w->ne[3].
  tensor::Tensor* xt = tensor::Cont(c, tensor::Transpose(c, tensor::Reshape2d(c, x, W * H, C)));
  tensor::Tensor* w2 = tensor::Reshape2d(c, w, w->ne[2], w->ne[3]);
  return tensor::Reshape3d(c, tensor::MulMat(c, xt, w2), W, H, w->ne[3]);
}

// Pre-norm feed-forward: linear, SiLU, linear, then a half-weighted residual x + 0.5 * f(x).
// `which` only selects the tensor names.
tensor::Tensor* feed_forward(tensor::Context& c, tensor::Tensor* x, tensor::Tensor* nw, tensor::Tensor* nb,
                             tensor::Tensor* w1, tensor::Tensor* w2, int il, int which) {
  tensor::Tensor* cur = layer_norm(c, x, nw, nb);
  tensor::FormatName(cur, "enc_%d_ffn_norm_%d", il, which);
  cur = tensor::Silu(c, tensor::MulMat(c, w1, cur));
  if (which == 1) tensor::FormatName(cur, "enc_%d_silu", il);
  cur = tensor::MulMat(c, w2, cur);
  if (which == 1) tensor::FormatName(cur, "enc_%d_ffn_1", il);
  cur = tensor::Add(c, x, tensor::Scale(c, cur, 0.5f));
  tensor::FormatName(cur, which == 1 ? "enc_%d_res_ffn" : "enc_%d_ffn_res", il);
  return cur;
}

// [d, n] -> per-head [x, n, h].
tensor::Tensor* split_heads(tensor::Context& c, tensor::Tensor* t, int64_t x, int64_t h) {
  return tensor::Cont(c, tensor::Permute(c, tensor::Reshape3d(c, t, x, h, t->ne[1]), 0, 2, 1, 3));
}

// Full attention: every query over every key, relative positions through a strided view.
tensor::Tensor* attention_full(tensor::Context& c, const parakeet_layer_encoder& L, tensor::Tensor* a,
                               tensor::Tensor* pos, tensor::Tensor* mask, int64_t d, int64_t h, int il) {
  const int64_t x = d / h;
  const int64_t T = a->ne[1];
  const int64_t n_pos = pos->ne[1];
  tensor::Tensor* q = tensor::Reshape3d(c, tensor::MulMat(c, L.attn_q_w, a), x, h, T);
  tensor::Tensor* k = split_heads(c, tensor::MulMat(c, L.attn_k_w, a), x, h);
  tensor::Tensor* v = tensor::MulMat(c, L.attn_v_w, a);
  tensor::Tensor* p = split_heads(c, tensor::MulMat(c, L.attn_pos_w, pos), x, h);

  // The per-head biases u and v broadcast across all frames.
  tensor::Tensor* bias_u = tensor::Reshape3d(c, L.attn_pos_bias_u, x, h, 1);
  tensor::Tensor* bias_v = tensor::Reshape3d(c, L.attn_pos_bias_v, x, h, 1);
  tensor::Tensor* q_u = tensor::Cont(c, tensor::Permute(c, tensor::Add(c, q, bias_u), 0, 2, 1, 3));
  tensor::FormatName(q_u, "enc_%d_attn_q_u", il);
  tensor::Tensor* content = tensor::MulMat(c, k, q_u);  // [T keys, T queries, h]
  tensor::FormatName(content, "enc_%d_attn_content_scores", il);
  tensor::Tensor* q_v = tensor::Add(c, q, bias_v);
  tensor::FormatName(q_v, "enc_%d_attn_q_v", il);
  q_v = tensor::Cont(c, tensor::Permute(c, q_v, 0, 2, 1, 3));
  tensor::FormatName(q_v, "enc_%d_attn_q_v_perm", il);
  tensor::Tensor* rel = tensor::MulMat(c, p, q_v);  // [L positions, T queries, h]
  tensor::FormatName(rel, "enc_%d_attn_rel_pos", il);
  // Row i of rel holds position value T - 1 - k at column k; key j sits at k = T - 1 - i + j,
  // which a view with row stride L - 1 starting at column T - 1 picks out.
  const size_t fs = sizeof(float);
  // For example, with T = 3 and L = 5, query 1 against key 0 reads column 1, which holds position
  // value 1, that is i - j.
  tensor::Tensor* shifted = tensor::View3d(c, rel, T, T, h, (static_cast<size_t>(n_pos) - 1) * fs, rel->nb[2],
                                           static_cast<size_t>(T - 1) * fs);
  tensor::FormatName(shifted, "enc_%d_attn_rel_pos_shifted_view", il);
  shifted = tensor::Cont(c, shifted);
  tensor::FormatName(shifted, "enc_%d_attn_rel_pos_shifted", il);
  tensor::Tensor* scores = tensor::Add(c, content, shifted);
  tensor::FormatName(scores, "enc_%d_attn_scores", il);
  // The [T, T] mask holds kMaskOff for keys past the valid frames.
  tensor::Tensor* probs = tensor::SoftMaxExt(c, scores, mask, 1.0f / std::sqrt(static_cast<float>(x)));
  tensor::FormatName(probs, "enc_%d_attn_probs", il);
  // The values become [T keys, x, h] so that MulMat contracts over the keys.
  tensor::Tensor* v_t = tensor::Cont(c, tensor::Permute(c, tensor::Reshape3d(c, v, x, h, T), 1, 2, 0, 3));
  tensor::FormatName(v_t, "enc_%d_attn_v_cur", il);
  tensor::Tensor* out = tensor::MulMat(c, v_t, probs);  // [x, T, h]
  // The heads are joined back into [d, T].
  out = tensor::Reshape2d(c, tensor::Cont(c, tensor::Permute(c, out, 0, 2, 1, 3)), d, T);
  tensor::FormatName(out, "enc_%d_attn_inp", il);
  return out;
}

// [257, 256, ...] band rows (column b: key i + b - 128 of query row r) to [512, 256, ...] window
// rows (column w: key q0 + w - 128): w = r + b, zeros outside the band.
tensor::Tensor* band_to_window(tensor::Context& c, tensor::Tensor* t) {
  // Pads 256 zeros on the left and 512 - ne0 zeros on the right. For 257 columns that makes rows
  // of 768.
  tensor::Tensor* padded = tensor::PadExt(c, t, kBandBlock, kBandWindow + kBandBlock - static_cast<int>(t->ne[0]) - kBandBlock,
                                          0, 0, 0, 0, 0, 0);
  // A row stride one float shorter than the padded row shifts each query row one column further.
  // Padded column 256 + w - r therefore holds band column w - r, and columns outside 0..256 read
  // zeros.
  const size_t row = static_cast<size_t>(padded->ne[0] - 1) * sizeof(float);
  return tensor::Cont(c, tensor::View4d(c, padded, kBandWindow, kBandBlock, padded->ne[2], padded->ne[3], row,
                                        padded->nb[2], padded->nb[3], static_cast<size_t>(kBandBlock) * sizeof(float)));
}

// Banded attention for long inputs: blocks of 256 queries, each over a 512-key window (the block
// and 128 frames either side), all blocks at once as the fourth dimension. Entries outside
// |i - j| <= 128 are pushed to -1e30 before the softmax and cleared by "local_mask" after it.
tensor::Tensor* attention_banded(tensor::Context& c, const parakeet_layer_encoder& L, tensor::Tensor* a,
                                 tensor::Tensor* pos, tensor::Tensor* mask, tensor::Tensor* local_mask, int64_t d,
                                 int64_t h, int il) {
  const int64_t x = d / h;
  const int64_t T = a->ne[1];
  // For example, T = 9000 gives 36 blocks, Tp = 9216 and tail = 216.
  const int64_t nbk = (T + kBandBlock - 1) / kBandBlock;
  const int64_t Tp = nbk * kBandBlock;
  const int tail = static_cast<int>(Tp - T);

  // Queries get tail zero frames. Keys and values also get 128 frames in front and 128 behind, so
  // every block's 512-frame window lies inside the padded length Tp + 256.
  tensor::Tensor* q = tensor::PadExt(c, tensor::MulMat(c, L.attn_q_w, a), 0, 0, 0, tail, 0, 0, 0, 0);
  tensor::Tensor* k = tensor::PadExt(c, tensor::MulMat(c, L.attn_k_w, a), 0, 0, kBandPad, tail + kBandPad, 0, 0, 0, 0);
  tensor::Tensor* v = tensor::PadExt(c, tensor::MulMat(c, L.attn_v_w, a), 0, 0, kBandPad, tail + kBandPad, 0, 0, 0, 0);
  // In banded mode pos holds 257 positions, covering offsets +128 down to -128.
  tensor::Tensor* p = split_heads(c, tensor::MulMat(c, L.attn_pos_w, pos), x, h);  // [x, 257, h]

  tensor::Tensor* q4 = tensor::Reshape4d(c, q, x, h, kBandBlock, nbk);
  tensor::Tensor* q_u = tensor::Add(c, q4, tensor::Reshape2d(c, L.attn_pos_bias_u, x, h));
  tensor::FormatName(q_u, "enc_%d_attn_q_u", il);
  q_u = tensor::Cont(c, tensor::Permute(c, q_u, 0, 2, 1, 3));  // [x, 256, h, blocks]
  tensor::Tensor* q_v = tensor::Add(c, q4, tensor::Reshape2d(c, L.attn_pos_bias_v, x, h));
  tensor::FormatName(q_v, "enc_%d_attn_q_v", il);
  q_v = tensor::Cont(c, tensor::Permute(c, q_v, 0, 2, 1, 3));
  tensor::FormatName(q_v, "enc_%d_attn_q_v_perm", il);

  // Overlapping key and value windows: block b reads padded frames 256 b .. 256 b + 511.
  const size_t col = k->nb[1];
  // A block stride of 256 columns over a 512-column extent gives overlapping windows as a view.
  // Cont then materializes them.
  tensor::Tensor* kw = tensor::View4d(c, k, x, h, kBandWindow, nbk, k->nb[0] * static_cast<size_t>(x), col,
                                      col * kBandBlock, 0);
  kw = tensor::Cont(c, tensor::Permute(c, kw, 0, 2, 1, 3));  // [x, 512, h, blocks]
  tensor::Tensor* vw = tensor::View4d(c, v, x, h, kBandWindow, nbk, v->nb[0] * static_cast<size_t>(x), v->nb[1],
                                      v->nb[1] * kBandBlock, 0);
  // The values are permuted so the window keys come first, which lets MulMat contract them against
  // probs.
  vw = tensor::Cont(c, tensor::Permute(c, vw, 1, 2, 0, 3));  // [512, x, h, blocks]
  tensor::FormatName(vw, "enc_%d_attn_v_cur", il);

  tensor::Tensor* content = tensor::MulMat(c, kw, q_u);  // [512, 256, h, blocks]
  tensor::FormatName(content, "enc_%d_attn_content_scores", il);
  tensor::Tensor* rel = tensor::MulMat(c, p, q_v);  // [257, 256, h, blocks]
  tensor::FormatName(rel, "enc_%d_attn_rel_pos", il);
  tensor::Tensor* shifted = band_to_window(c, rel);
  tensor::FormatName(shifted, "enc_%d_attn_rel_pos_shifted", il);

  // Key mask per block in window form, plus -1e30 outside the band: (local_mask - 1) * 1e30, where
  // local_mask's first entry (row 0, column 0) is always 1.
  tensor::Tensor* band_mask = tensor::PadExt(c, mask, 0, 0, 0, tail, 0, 0, 0, 0);
  // The per-query band mask, padded to Tp rows, is split per block and moved into window columns.
  // The tail query rows are discarded at the end anyway.
  tensor::Tensor* win_mask = band_to_window(c, tensor::Reshape4d(c, band_mask, band_mask->ne[0], kBandBlock, 1, nbk));
  // The single element at index 0 of local_mask is 1, so subtracting it and scaling gives 0 inside
  // the band and -1e30 outside.
  tensor::Tensor* one = tensor::View1d(c, local_mask, 1, 0);
  tensor::Tensor* outside = tensor::Scale(c, tensor::Sub(c, local_mask, one), 1e30f);
  tensor::Tensor* scores = tensor::Add(c, tensor::Add(c, tensor::Add(c, content, shifted), win_mask), outside);
  tensor::FormatName(scores, "enc_%d_attn_scores", il);
  // No mask argument is passed, because both masks are already added into the scores.
  tensor::Tensor* probs = tensor::SoftMaxExt(c, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(x)));
  // Multiplying by local_mask sets the out-of-band probabilities exactly to zero.
  probs = tensor::Mul(c, probs, local_mask);
  tensor::FormatName(probs, "enc_%d_attn_probs", il);

  tensor::Tensor* out = tensor::MulMat(c, vw, probs);  // [x, 256, h, blocks]
  out = tensor::Reshape2d(c, tensor::Cont(c, tensor::Permute(c, out, 0, 2, 1, 3)), d, Tp);
  // Drops the tail padding rows, leaving T frames.
  out = tensor::Cont(c, tensor::View2d(c, out, d, T, out->nb[1], 0));
  tensor::FormatName(out, "enc_%d_attn_inp", il);
  return out;
}

}  // namespace

// Builds the whole encoder graph for the current window. The inputs named mel, attn_mask,
// local_mask (banded only), pos_freqs and rel_positions are filled by parakeet_encode_internal by
// name. The graph then runs subsampling, position embeddings and the conformer layers, and copies
// the result into the first T columns of enc_out.
tensor::Graph* parakeet_build_graph_encode(parakeet_context& ctx, parakeet_state& state) {
  const parakeet_model& model = ctx.model;
  const parakeet_hparams& hp = model.hparams;
  const int N = encoder_window(ctx, state);
  const int64_t T = encoder_frames(N);
  const int64_t d = hp.n_audio_state;
  const int64_t h = hp.n_audio_head;
  const int64_t M = hp.n_mels;
  const bool banded = T > kFullAttentionLimit;
  // Full attention needs positions from T - 1 down to -(T - 1), 2T - 1 in all. Banded attention
  // needs only the 257 in-band offsets.
  const int64_t n_pos = banded ? 2 * kBandPad + 1 : 2 * T - 1;

  tensor::Context& c = state.sched_encode.NewGraphContext();
  tensor::Graph* gf = tensor::NewGraph(c, 8192);

  tensor::Tensor* mel = c.NewTensor2d(tensor::Type::F32, M, N);
  tensor::SetName(mel, "mel");
  tensor::SetInput(mel);
  // Each query row has 257 band offsets in banded mode, otherwise T key columns.
  tensor::Tensor* attn_mask = c.NewTensor2d(tensor::Type::F32, banded ? 2 * kBandPad + 1 : T, T);
  tensor::SetName(attn_mask, "attn_mask");
  tensor::SetInput(attn_mask);
  tensor::Tensor* local_mask = nullptr;
  if (banded) {
    local_mask = c.NewTensor2d(tensor::Type::F32, kBandWindow, kBandBlock);
    tensor::SetName(local_mask, "local_mask");
    tensor::SetInput(local_mask);
  }
  tensor::Tensor* pos_freqs = c.NewTensor1d(tensor::Type::F32, d / 2);
  tensor::SetName(pos_freqs, "pos_freqs");
  tensor::SetInput(pos_freqs);
  tensor::Tensor* rel_positions = c.NewTensor2d(tensor::Type::F32, 1, n_pos);
  tensor::SetName(rel_positions, "rel_positions");
  tensor::SetInput(rel_positions);

  // Subsampling stack over the spectrogram as an image: width M (bands), height N (frames).
  const auto& pe = model.pre_encode;
  tensor::Tensor* cur = tensor::Reshape4d(c, mel, M, N, 1, 1);
  {
    // A 3x3 convolution with stride 2 and padding 1 over the single-channel image, done as im2col
    // (9 taps) followed by a matrix product with pe[2].
    tensor::Tensor* cols = tensor::Im2Col(c, pe[2], cur, 2, 2, 1, 1, 1, 1, true);  // [9, OW, OH, 1]
    const int64_t OW = cols->ne[1], OH = cols->ne[2];
    tensor::Tensor* k0 = tensor::Reshape2d(c, pe[2], 9, pe[2]->ne[3]);
    cur = tensor::MulMat(c, tensor::Reshape2d(c, cols, 9, OW * OH), k0);  // [OW*OH, F]
    cur = tensor::Add(c, tensor::Reshape3d(c, cur, OW, OH, pe[2]->ne[3]), pe[3]);
  }
  tensor::SetName(cur, "pre_conv_0");
  cur = tensor::Relu(c, cur);
  tensor::SetName(cur, "pre_conv_0_relu");
  // A depthwise 3x3 stride-2 convolution followed by a pointwise one. With the first convolution
  // and the later repeat, this gives the three halvings counted by encoder_frames.
  cur = tensor::Add(c, tensor::ConvDw2d(c, pe[4], cur, 2, 2, 1, 1, 1, 1), pe[5]);
  tensor::SetName(cur, "pre_conv_2");
  cur = tensor::Add(c, pointwise_2d(c, cur, pe[6]), pe[7]);
  tensor::SetName(cur, "pre_conv_3");
  cur = tensor::Relu(c, cur);
  tensor::SetName(cur, "pre_conv_3_relu");
  cur = tensor::ConvDw2d(c, pe[8], cur, 2, 2, 1, 1, 1, 1);
  tensor::SetName(cur, "pre_conv_5_direct");
  cur = tensor::Add(c, cur, pe[9]);
  tensor::SetName(cur, "pre_conv_5");
  cur = tensor::Add(c, pointwise_2d(c, cur, pe[10]), pe[11]);
  tensor::SetName(cur, "pre_conv_6");
  cur = tensor::Relu(c, cur);
  tensor::SetName(cur, "pre_conv_6_relu");
  {
    // [W, T, F] -> [W, F, T] -> one F * W feature row per frame.
    const int64_t W = cur->ne[0], F = cur->ne[2];
    cur = tensor::Cont(c, tensor::Permute(c, cur, 0, 2, 1, 3));
    cur = tensor::Reshape2d(c, cur, W * F, cur->ne[2]);
    // pe[0] projects each frame's F * W features to the model width.
    cur = tensor::Add(c, tensor::MulMat(c, pe[0], cur), pe[1]);
  }
  tensor::SetName(cur, "pre_enc_out");

  // Relative position embeddings: sin at even, cos at odd features.
  tensor::Tensor* pos_emb = nullptr;
  {
    // angle[i][k] = pos_freqs[i] * rel_positions[k], for d/2 frequencies and n_pos positions.
    tensor::Tensor* angles = tensor::MulMat(c, tensor::Reshape2d(c, pos_freqs, 1, d / 2), rel_positions);  // [d/2, L]
    tensor::Tensor* s = tensor::Reshape3d(c, tensor::Sin(c, angles), 1, d / 2, n_pos);
    tensor::Tensor* co = tensor::Reshape3d(c, tensor::Cos(c, angles), 1, d / 2, n_pos);
    // Concatenating the [1, d/2, L] tensors along dimension 0 interleaves them, so feature 2i
    // holds the sine and feature 2i + 1 the cosine of frequency i.
    pos_emb = tensor::Reshape2d(c, tensor::Concat(c, s, co, 0), d, n_pos);
  }
  tensor::SetName(pos_emb, "pos_emb");

  for (int il = 0; il < hp.n_audio_layer; ++il) {
    const parakeet_layer_encoder& L = model.layers_encoder[static_cast<size_t>(il)];
    tensor::FormatName(cur, il == 0 ? "pre_enc_out" : "enc_%d_res", il);
    cur = feed_forward(c, cur, L.norm_ff1_w, L.norm_ff1_b, L.ff1_linear1_w, L.ff1_linear2_w, il, 1);

    tensor::Tensor* a = layer_norm(c, cur, L.norm_attn_w, L.norm_attn_b);
    tensor::FormatName(a, "enc_%d_attn_norm", il);
    tensor::Tensor* att = banded ? attention_banded(c, L, a, pos_emb, attn_mask, local_mask, d, h, il)
                                 : attention_full(c, L, a, pos_emb, attn_mask, d, h, il);
    att = tensor::MulMat(c, L.attn_out_w, att);
    tensor::FormatName(att, "enc_%d_attn_out", il);
    cur = tensor::Add(c, cur, att);
    tensor::FormatName(cur, "enc_%d_attn_res", il);

    // Convolution module.
    tensor::Tensor* residual = cur;
    tensor::FormatName(residual, "enc_%d_residual_conv", il);
    tensor::Tensor* b = layer_norm(c, cur, L.norm_conv_w, L.norm_conv_b);
    tensor::FormatName(b, "enc_%d_norm_conv", il);
    // pw1 doubles the width to 2d. In the gated unit below, the first d rows pass through and the
    // second d rows, after a sigmoid, gate them.
    b = tensor::MulMat(c, L.conv_pw1_w, b);  // [2d, T]
    tensor::FormatName(b, "enc_%d_conv_pw1", il);
    {
      tensor::Tensor* lin = tensor::Cont(c, tensor::View2d(c, b, d, b->ne[1], b->nb[1], 0));
      tensor::Tensor* gate = tensor::Cont(c, tensor::View2d(c, b, d, b->ne[1], b->nb[1], static_cast<size_t>(d) * sizeof(float)));
      b = tensor::Mul(c, lin, tensor::Sigmoid(c, gate));
    }
    tensor::FormatName(b, "enc_%d_conv_glu", il);
    // Same padding keeps T frames for an odd kernel. For example, kernel 9 pads 4 on each side.
    const int kpad = (hp.n_conv_kernel - 1) / 2;
    b = tensor::PadExt(c, b, 0, 0, kpad, kpad, 0, 0, 0, 0);
    tensor::FormatName(b, "enc_%d_conv_dw_pad", il);
    b = tensor::ConvDw1dTime(c, b, L.conv_dw_w);
    tensor::FormatName(b, "enc_%d_conv_1d_dw", il);
    // Batch norm with the stored mean and variance, then the learned scale and shift.
    b = tensor::Add(c, tensor::Mul(c, tensor::Div(c, tensor::Sub(c, b, L.conv_bn_mean), tensor::Sqrt(c, L.conv_bn_var)),
                                   L.conv_bn_w),
                    L.conv_bn_b);
    tensor::FormatName(b, "enc_%d_conv_bn", il);
    b = tensor::Silu(c, b);
    tensor::FormatName(b, "enc_%d_conv_silu", il);
    b = tensor::MulMat(c, L.conv_pw2_w, b);
    tensor::FormatName(b, "enc_%d_conv_pw2", il);
    cur = tensor::Add(c, residual, b);
    tensor::FormatName(cur, "enc_%d_conv_res", il);

    cur = feed_forward(c, cur, L.norm_ff2_w, L.norm_ff2_b, L.ff2_linear1_w, L.ff2_linear2_w, il, 2);
    cur = layer_norm(c, cur, L.norm_out_w, L.norm_out_b);
  }
  tensor::SetName(cur, "encoder_out");
  tensor::SetOutput(cur);
  // The output fills only the first T columns of enc_out. parakeet_ensure_encode_sched sizes
  // enc_out to at least that.
  tensor::Tensor* dst = tensor::View2d(c, state.enc_out, d, T, state.enc_out->nb[1], 0);
  tensor::BuildForwardExpand(gf, tensor::Cpy(c, cur, dst));
  return gf;
}

// Keeps the existing scheduler when the window is unchanged. Otherwise it drops it, grows enc_out
// if needed and rebuilds the scheduler using the encode graph for this window. On failure it
// restores the previous enc_window and zeroes sched_window, so the next call rebuilds.
bool parakeet_ensure_encode_sched(parakeet_context& ctx, parakeet_state& state, int window) {
  if (state.sched_encode.sched && state.sched_window == window) return true;
  state.sched_encode.graph_ctx.reset();
  state.sched_encode.sched.reset();
  const int previous = state.enc_window;
  state.enc_window = window;
  const parakeet_hparams& hp = ctx.model.hparams;
  const int s = std::max(1, hp.subsampling_factor);
  // For example, window 3001 with s = 8 gives max(376, 376) = 376 frames.
  const int64_t frames = std::max<int64_t>((window + s - 1) / s, encoder_frames(window));
  if (state.enc_out == nullptr || state.enc_out->ne[1] < frames) {
    if (!parakeet_enc_state_init(state, state.backends.front().get(), hp.n_audio_state, frames)) {
      state.enc_window = previous;
      state.sched_window = 0;
      return false;
    }
  }
  if (!parakeet_sched_graph_init(state.sched_encode, parakeet_backend_list(state),
                                 [&]() { return parakeet_build_graph_encode(ctx, state); })) {
    state.enc_window = previous;
    state.sched_window = 0;
    return false;
  }
  state.sched_window = window;
  return true;
}

bool parakeet_encode_internal(parakeet_context& ctx, parakeet_state& state, int mel_offset, int n_threads,
                              parakeet_abort_callback abort_callback, void* abort_callback_data) {
  const int64_t t_start = tensor::TimeUs();
  const parakeet_hparams& hp = ctx.model.hparams;
  tensor::Scheduler* sched = state.sched_encode.sched.get();
  if (sched == nullptr || mel_offset < 0) return false;
  tensor::Graph* gf = parakeet_build_graph_encode(ctx, state);
  if (gf == nullptr || !sched->AllocGraph(gf)) return false;

  const int N = encoder_window(ctx, state);
  const int64_t T = encoder_frames(N);
  const int64_t M = hp.n_mels;
  const int s = std::max(1, hp.subsampling_factor);
  const parakeet_mel& mel = state.mel;

  {
    tensor::Tensor* t = tensor::GraphGetTensor(gf, "mel");
    // Zero-filled, so frames past the end of the mel and bands beyond mel.n_mel stay zero.
    // state.mel is stored frame by frame with n_mel values per frame.
    state.inp_mel.assign(static_cast<size_t>(M) * static_cast<size_t>(N), 0.0f);
    // The copy range is clamped to the mel length. For example, n_len 1000, offset 800 and N 3000
    // copy frames 800..999 into rows 0..199. An offset past the end copies nothing.
    const int from = std::min(mel.n_len, mel_offset);
    const int to = static_cast<int>(std::min<int64_t>(mel.n_len, static_cast<int64_t>(mel_offset) + N));
    const int64_t bands = std::min<int64_t>(M, mel.n_mel);
    for (int f = from; f < to; ++f) {
      const float* src = mel.data.data() + static_cast<size_t>(f) * static_cast<size_t>(mel.n_mel);
      std::copy_n(src, bands, state.inp_mel.data() + static_cast<size_t>(f - mel_offset) * static_cast<size_t>(M));
    }
    tensor::TensorSet(t, state.inp_mel.data(), 0, state.inp_mel.size() * sizeof(float));
  }
  // V is the number of valid encoder frames, taken from the full mel length by rounding division.
  // For example, n_len 1000 with s = 8 gives 125.
  const int64_t V = (static_cast<int64_t>(mel.n_len) + s - 1) / s;
  {
    tensor::Tensor* t = tensor::GraphGetTensor(gf, "attn_mask");
    const int64_t cols = t->ne[0];
    std::vector<float> m(static_cast<size_t>(cols * T));
    // The banded layout is recognized from the mask shape.
    const bool banded = cols != T || T > kFullAttentionLimit;
    for (int64_t i = 0; i < T; ++i) {
      for (int64_t cc = 0; cc < cols; ++cc) {
        // In banded layout, column cc stands for key i + cc - 128. Keys before 0 or at V and
        // beyond get kMaskOff.
        const int64_t j = banded ? i + cc - kBandPad : cc;
        m[static_cast<size_t>(i * cols + cc)] = (j >= 0 && j < V) ? 0.0f : kMaskOff;
      }
    }
    tensor::TensorSet(t, m.data(), 0, m.size() * sizeof(float));
  }
  if (tensor::Tensor* t = tensor::GraphGetTensor(gf, "local_mask")) {
    std::vector<float> m(static_cast<size_t>(kBandWindow * kBandBlock));
    for (int i = 0; i < kBandBlock; ++i) {
      for (int j = 0; j < kBandWindow; ++j) {
        // Row i, column j is 1 when 0 <= j - i <= 256, the 257 window keys within 128 frames of
        // query i. Entry (0, 0) is 1, which attention_banded depends on.
        m[static_cast<size_t>(i * kBandWindow + j)] = (j - i >= 0 && j - i <= 2 * kBandPad) ? 1.0f : 0.0f;
      }
    }
    tensor::TensorSet(t, m.data(), 0, m.size() * sizeof(float));
  }
  {
    tensor::Tensor* t = tensor::GraphGetTensor(gf, "pos_freqs");
    const int64_t d = hp.n_audio_state;
    std::vector<float> f(static_cast<size_t>(d / 2));
    for (int64_t i = 0; i < d / 2; ++i) {
      // freq_i = 10000^(-2i/d), so i = 0 gives 1 and the frequencies fall toward 1/10000.
      f[static_cast<size_t>(i)] = static_cast<float>(std::exp(-2.0 * static_cast<double>(i) * std::log(10000.0) / static_cast<double>(d)));
    }
    tensor::TensorSet(t, f.data(), 0, f.size() * sizeof(float));
  }
  {
    tensor::Tensor* t = tensor::GraphGetTensor(gf, "rel_positions");
    const int64_t L = t->ne[1];
    std::vector<float> r(static_cast<size_t>(L));
    // Positions run downward from (L - 1) / 2. For example, L = 5 gives 2, 1, 0, -1, -2.
    for (int64_t k = 0; k < L; ++k) r[static_cast<size_t>(k)] = static_cast<float>((L - 1) / 2 - k);
    tensor::TensorSet(t, r.data(), 0, r.size() * sizeof(float));
  }

  if (!ggml_graph_compute_helper(sched, gf, n_threads)) return false;
  // Records the window's full T, including frames past the valid V.
  state.n_enc_frames = static_cast<int32_t>(T);
  state.t_encode_us += tensor::TimeUs() - t_start;
  state.n_encode++;
  return !(abort_callback && abort_callback(abort_callback_data));
}
