// Token-and-duration transducer decoding: the LSTM prediction network, the joint network, the
// greedy loop and the timestamp refinement for punctuation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "parakeet/parakeet_internal.h"

namespace {

// Characters that count as punctuation when a token's stripped text is exactly one of them.
const char* const kPunctuation = ".,!?;:'\"-()[]{}";

// Only a single-character piece can match, so a multi-character piece such as "..." is not treated
// as punctuation.
bool is_punctuation_token(const std::string& stripped) {
  return stripped.size() == 1 && std::strchr(kPunctuation, stripped[0]) != nullptr;
}

// Removes one leading word marker: the PARAKEET_SPM_SPACE prefix if present, otherwise a leading
// underscore. At most one marker is removed.
std::string strip_word_marker(const std::string& piece) {
  const size_t marker = std::strlen(PARAKEET_SPM_SPACE);
  if (piece.compare(0, marker, PARAKEET_SPM_SPACE) == 0) return piece.substr(marker);
  if (!piece.empty() && piece[0] == '_') return piece.substr(1);
  return piece;
}

// Returns a reference to a static empty string for ids missing from the vocabulary, so the
// reference stays valid and unknown ids never count as punctuation or word starts.
const std::string& piece_of(const parakeet_vocab& vocab, int32_t id) {
  static const std::string empty;
  auto it = vocab.id_to_token.find(id);
  return it == vocab.id_to_token.end() ? empty : it->second;
}

// Views `count` consecutive entries of the first dimension, starting at entry `from`, in each of
// the n columns, and keeps the source column stride. For example, on gates [4P, n], from 0 and
// count 3P selects the first 3P rows of every column.
tensor::Tensor* rows(tensor::Context& c, tensor::Tensor* t, int64_t n, int64_t from, int64_t count) {
  return tensor::View2d(c, t, count, n, t->nb[1], static_cast<size_t>(from) * sizeof(float));
}

// Builds a fresh graph for one encoder frame: it projects column `frame` of enc_out, adds the
// prediction output left in state.pred_out, applies ReLU and projects to logits. parakeet_decode
// reads token scores from 0 to blank and duration scores right after them.
tensor::Graph* parakeet_build_graph_joint(parakeet_context& ctx, parakeet_state& state, int frame) {
  const parakeet_model& model = ctx.model;
  const int64_t d = model.hparams.n_audio_state;
  tensor::Context& c = state.sched_decode.NewGraphContext();
  tensor::Graph* gf = tensor::NewGraph(c, 8192);
  // The byte offset frame * nb[1] selects that frame's column, so frame must be below the number
  // of columns enc_out was allocated with.
  tensor::Tensor* enc = tensor::View1d(c, state.enc_out, d, static_cast<size_t>(frame) * state.enc_out->nb[1]);
  tensor::SetName(enc, "enc_out_view");
  enc = tensor::Add(c, tensor::MulMat(c, model.joint_enc_w, enc), model.joint_enc_b);
  tensor::SetName(enc, "enc");
  tensor::Tensor* joint = tensor::Add(c, enc, state.pred_out);
  tensor::SetName(joint, "joint");
  tensor::Tensor* logits = tensor::Add(c, tensor::MulMat(c, model.joint_net_w, tensor::Relu(c, joint)), model.joint_net_b);
  tensor::SetName(logits, "logits");
  tensor::SetOutput(logits);
  tensor::BuildForwardExpand(gf, logits);
  return gf;
}

// Rebuilds and allocates the prediction graph, uploads the batch tokens into "token_inp", runs it
// on one thread and adds to the timing counters. The counters are updated even when compute fails.
// It returns false on a build, alloc or compute failure, or when the abort callback asks to stop.
bool parakeet_predict(parakeet_context& ctx, parakeet_state& state, parakeet_batch& batch,
                      parakeet_abort_callback abort_callback, void* abort_callback_data) {
  const int64_t t_start = tensor::TimeUs();
  tensor::Scheduler* sched = state.sched_decode.sched.get();
  tensor::Graph* gf = parakeet_build_graph_prediction(ctx, state);
  const int64_t t_built = tensor::TimeUs();
  state.t_predict_build_us += t_built - t_start;
  if (gf == nullptr || !sched->AllocGraph(gf)) return false;
  const int64_t t_alloc = tensor::TimeUs();
  state.t_predict_alloc_us += t_alloc - t_built;
  tensor::Tensor* inp = tensor::GraphGetTensor(gf, "token_inp");
  tensor::TensorSet(inp, batch.token.data(), 0, static_cast<size_t>(batch.n_tokens) * sizeof(int32_t));
  const bool ok = ggml_graph_compute_helper(sched, gf, 1);
  const int64_t t_end = tensor::TimeUs();
  state.t_predict_compute_us += t_end - t_alloc;
  state.t_predict_us += t_end - t_start;
  state.n_predict++;
  if (!ok) return false;
  return !(abort_callback && abort_callback(abort_callback_data));
}

// Resets the batch to a single token at `frame` with position 0 and sequence 0, and requests its
// logits. The batch arrays need at least one slot.
void batch_single(parakeet_batch& batch, int32_t token, int32_t frame) {
  batch.n_tokens = 1;
  batch.token[0] = token;
  batch.i_time[0] = frame;
  batch.pos[0] = 0;
  batch.n_seq_id[0] = 1;
  batch.seq_id_storage[0] = 0;
  batch.logits[0] = 1;
}

}  // namespace

// The prediction network as one graph. It embeds the tokens, runs the LSTM stack, writes each
// layer's last-column cell and hidden state back into state.lstm_state, and copies the joint
// projection of the last column into state.pred_out. The joint graph then reads pred_out.
tensor::Graph* parakeet_build_graph_prediction(parakeet_context& ctx, parakeet_state& state) {
  const parakeet_model& model = ctx.model;
  const int64_t P = model.hparams.n_pred_dim;
  // Clamped to 1 so that an empty batch still builds a graph with a valid input tensor.
  const int64_t n = std::max<int32_t>(1, state.batch.n_tokens);
  tensor::Context& c = state.sched_decode.NewGraphContext();
  tensor::Graph* gf = tensor::NewGraph(c, 8192);

  tensor::Tensor* inp = c.NewTensor1d(tensor::Type::I32, n);
  tensor::SetName(inp, "token_inp");
  tensor::SetInput(inp);
  tensor::Tensor* x = tensor::GetRows(c, model.pred_embed, inp);  // [P, n]

  // Every column steps from the stored state; the last column's state is written back.
  for (size_t l = 0; l < model.layers_lstm.size(); ++l) {
    const int il = static_cast<int>(l);
    const parakeet_lsmt_layer& layer = model.layers_lstm[l];
    const parakeet_lstm_state_layer& st = state.lstm_state[l];
    tensor::FormatName(x, "lstm_layer_%d_x_t", il);
    tensor::Tensor* h = st.h_state;
    tensor::Tensor* cell = st.c_state;
    tensor::Tensor* gates =
        tensor::Add(c, tensor::MulMat(c, layer.weight_ih, x),
                    tensor::Add(c, tensor::MulMat(c, layer.weight_hh, h), layer.bias_h));
    tensor::FormatName(gates, "lstm_layer_%d_gates", il);
    // The first 3P gate rows go through the sigmoid together and are then split in order input,
    // forget, output. The last P rows form the tanh candidate.
    tensor::Tensor* ifo = tensor::Sigmoid(c, tensor::Cont(c, rows(c, gates, n, 0, 3 * P)));
    tensor::FormatName(ifo, "lstm_layer_%d_ifo", il);
    tensor::Tensor* i_t = tensor::Cont(c, rows(c, ifo, n, 0, P));
    tensor::FormatName(i_t, "lstm_layer_%d_i_t", il);
    tensor::Tensor* f_t = tensor::Cont(c, rows(c, ifo, n, P, P));
    tensor::FormatName(f_t, "lstm_layer_%d_f_t", il);
    tensor::Tensor* o_t = tensor::Cont(c, rows(c, ifo, n, 2 * P, P));
    tensor::FormatName(o_t, "lstm_layer_%d_o_t", il);
    tensor::Tensor* c_t = tensor::Tanh(c, tensor::Cont(c, rows(c, gates, n, 3 * P, P)));
    tensor::FormatName(c_t, "lstm_layer_%d_c_t", il);
    tensor::Tensor* c_new = tensor::Add(c, tensor::Mul(c, f_t, cell), tensor::Mul(c, i_t, c_t));
    tensor::Tensor* h_new = tensor::Mul(c, o_t, tensor::Tanh(c, c_new));
    tensor::FormatName(h_new, "lstm_layer_%d_h_new", il);
    // Byte offset of column n - 1 in the contiguous [P, n] result. With n = 1 this is 0.
    const size_t last = static_cast<size_t>(n - 1) * static_cast<size_t>(P) * sizeof(float);
    // These copies are expanded into the graph so they run even though they are not on the path to
    // pred_out. Without them, the next predict call would start from the old state.
    tensor::BuildForwardExpand(gf, tensor::Cpy(c, tensor::View1d(c, c_new, P, last), cell));
    tensor::BuildForwardExpand(gf, tensor::Cpy(c, tensor::View1d(c, h_new, P, last), h));
    // Each layer above the first takes the hidden outputs of the layer below as its input.
    x = h_new;
  }
  tensor::SetName(x, "lstm_pred_out");
  const size_t last = static_cast<size_t>(n - 1) * static_cast<size_t>(P) * sizeof(float);
  tensor::Tensor* pred = tensor::Add(c, tensor::MulMat(c, model.joint_pred_w, tensor::View1d(c, x, P, last)),
                                     model.joint_pred_b);
  tensor::SetName(pred, "h_pred");
  // pred_out persists in the state between graphs, which lets each joint graph reuse it without
  // rerunning the LSTM.
  tensor::BuildForwardExpand(gf, tensor::Cpy(c, pred, state.pred_out));
  return gf;
}

// Moves each punctuation token to a zero-length span at the end of the last non-punctuation token
// before it. Only non-punctuation updates prev_end, so a run of punctuation all snaps to the same
// time. Punctuation before any word keeps its own times.
void refine_timestamps_tdt(const parakeet_vocab& vocab, std::vector<parakeet_token_data>& tokens) {
  int64_t prev_end = -1;
  for (parakeet_token_data& t : tokens) {
    if (is_punctuation_token(strip_word_marker(piece_of(vocab, t.id)))) {
      if (prev_end >= 0) {
        t.t0 = prev_end;
        t.t1 = prev_end;
      }
      continue;
    }
    prev_end = t.t1;
  }
}

// Greedy token-and-duration decoding. It primes the predictor with blank, then at each frame t it
// runs the joint, takes the best token and the best duration, and either skips frames on blank or
// records the token, feeds it back to the predictor and advances by its duration. m counts
// zero-duration emissions at the current frame.
bool parakeet_decode(parakeet_context& ctx, parakeet_state& state, parakeet_batch& batch,
                     const parakeet_full_params& params) {
  const parakeet_hparams& hp = ctx.model.hparams;
  const int32_t blank = ctx.vocab.token_blank;
  const int n_dur = static_cast<int>(ctx.model.tdt_durations.size());
  const int s = hp.subsampling_factor;

  // Priming with blank fills pred_out and the LSTM state before the first joint evaluation.
  batch_single(batch, blank, 0);
  if (!parakeet_predict(ctx, state, batch, params.abort_callback, params.abort_callback_user_data)) return false;
  const int T = state.n_enc_frames;
  // With no encoder frames, nothing is decoded and the call still succeeds.
  if (T <= 0) return true;

  int t = 0;
  int m = 0;
  while (t < T) {
    const int64_t t_step = tensor::TimeUs();
    batch.i_time[0] = t;
    tensor::Graph* gf = parakeet_build_graph_joint(ctx, state, t);
    tensor::Scheduler* sched = state.sched_decode.sched.get();
    if (gf == nullptr || !sched->AllocGraph(gf)) return false;
    if (!ggml_graph_compute_helper(sched, gf, 1)) return false;
    tensor::Tensor* out = tensor::GraphGetTensor(gf, "logits");
    state.logits.resize(static_cast<size_t>(tensor::NumElements(out)));
    tensor::TensorGet(out, state.logits.data(), 0, state.logits.size() * sizeof(float));
    state.t_decode_us += tensor::TimeUs() - t_step;
    state.n_decode++;
    if (params.abort_callback && params.abort_callback(params.abort_callback_user_data)) return false;

    const float* scores = state.logits.data();
    int k = 0;
    float best = -1e10f;
    // The argmax covers only ids 0 through blank inclusive. The scores after blank are durations.
    for (int i = 0; i <= blank; ++i) {
      if (scores[i] > best) {
        best = scores[i];
        k = i;
      }
    }
    int n = 0;
    // With fewer than two durations, the duration scores are not read and index 0 is used.
    if (n_dur >= 2) {
      float best_d = -1e10f;
      for (int i = 0; i < n_dur; ++i) {
        if (scores[blank + 1 + i] > best_d) {
          best_d = scores[blank + 1 + i];
          n = i;
        }
      }
    }
    // The duration index is mapped through the duration table. For example, durations {0,1,2,3,4}
    // with n = 2 give dur 2. An empty table gives 0.
    const int dur = n_dur > 0 ? static_cast<int>(ctx.model.tdt_durations[static_cast<size_t>(n)]) : 0;

    if (k == blank) {
      // A blank with duration 0 still moves one frame, so the loop always makes progress on
      // blanks.
      t += dur == 0 ? 1 : dur;
      m = 0;
      continue;
    }
    state.prompt_past.push_back(k);
    state.t_sample_us += tensor::TimeUs() - t_step;
    state.n_sample++;

    // Log-softmax over the token scores only, with durations left out, made stable by subtracting
    // best. For example, scores 2 (chosen) and 0 give sum 1 + e^-2 ≈ 1.135 and logp ≈ -0.127.
    double sum = 0.0;
    for (int i = 0; i <= blank; ++i) sum += std::exp(static_cast<double>(scores[i]) - best);
    const float logp = static_cast<float>(scores[k] - (best + std::log(sum)));
    parakeet_token_data td{};
    td.id = k;
    td.duration_index = n;
    td.duration = dur;
    td.frame = t;
    td.logp = logp;
    td.p = std::exp(logp);
    // Times are encoder frames multiplied by the subsampling factor. For example, t = 10, dur = 2
    // and s = 8 give t0 = 80 and t1 = 96.
    td.t0 = static_cast<int64_t>(t) * s;
    td.t1 = static_cast<int64_t>(t + dur) * s;
    const std::string& piece = piece_of(ctx.vocab, k);
    // Uses the same marker test as strip_word_marker.
    td.word_start = piece.compare(0, std::strlen(PARAKEET_SPM_SPACE), PARAKEET_SPM_SPACE) == 0 ||
                    (!piece.empty() && piece[0] == '_');
    state.decoded_tokens.push_back(td);
    // The callback gets a pointer into decoded_tokens, which a later push_back may reallocate.
    if (params.token_callback) params.token_callback(&ctx, &state, &state.decoded_tokens.back(), params.token_callback_user_data);

    // The emitted token is fed back so that pred_out reflects it before the next joint evaluation.
    batch_single(batch, k, t);
    if (!parakeet_predict(ctx, state, batch, params.abort_callback, params.abort_callback_user_data)) return false;
    if (dur > 0) {
      t += dur;
      m = 0;
    } else if (++m >= hp.n_max_tokens) {
      m = 0;
      t += 1;
    }
  }
  return true;
}
