/*
 * Runs convolutions through oneDNN primitives built per input size and kept in a short list
 * ordered by last use. `pack` checks the kernel and bias and stores the layer's tensors and
 * settings in a `State`; nothing is reordered until the first run. `runs` and `can_add_into` are
 * the preconditions of `forward` and `forward_adding_into`, which both go through `State::run`: it
 * fetches a primitive, wraps the tensors' memory and executes. When oneDNN throws, the library's
 * convolution computes the result and the activation follows separately.
 */
#include "ml/common/layers/onednn_convolution.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velumi::ml {
namespace {

using DataType = dnnl::memory::data_type;
using Tag = dnnl::memory::format_tag;

// Input sizes whose primitives are kept: a page's tiles, crops of a few
// sizes, without growing for ever when every crop differs.
constexpr std::size_t kKeptSizes = 6;

// One engine serves the whole process, because memories and primitives used together must belong
// to the same engine. It is built on first use, and C++ makes other threads wait for that.
const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// A dilated kernel spans dilation · (k - 1) + 1 pixels. With in 8, k 3, padding 1, stride 2 and
// dilation 1 this gives (8 + 2 - 2 - 1) / 2 + 1 = 4.
std::int64_t output_extent(std::int64_t in, std::int64_t k, const ConvSettings& s) {
  return (in + 2 * s.padding - s.dilation * (k - 1) - 1) / s.stride + 1;
}

}  // namespace

struct OnednnConvolution::State {
  // The key of a kept primitive. `adding` belongs to it because the sum into the output is built
  // into the primitive; channel counts are left out since the layer fixes them.
  struct InputSize {
    std::int64_t n = 0, h = 0, w = 0;
    bool adding = false;
    bool operator==(const InputSize&) const = default;
  };

  at::Tensor weight;  // the layer's kernel, the source of each reorder
  std::optional<at::Tensor> bias;  // the layer's bias, F32
  ConvSettings settings;
  ConvActivation activation = ConvActivation::none;
  float negative_slope = 0;

  // What one execution needs apart from the caller's data. The kernel is shared, so primitives
  // wanting the same layout hold one copy.
  struct Primitive {
    InputSize size;
    dnnl::convolution_forward conv;
    dnnl::memory::desc src, dst, scratch;
    std::shared_ptr<const dnnl::memory> kernel;
  };
  // Guards both lists below. It is held while a primitive is looked up or built, not while one
  // executes, so runs can overlap.
  std::mutex mutex;
  std::vector<std::shared_ptr<const Primitive>> primitives;  // the most recently used last
  std::vector<std::shared_ptr<const dnnl::memory>> kernels;  // one per layout a primitive wants

  std::int64_t out_channels() const { return weight.size(0); }
  std::int64_t in_channels() const { return weight.size(1) * settings.groups; }
  std::array<std::int64_t, 4> output_sizes(const at::Tensor& x) const {
    return {x.size(0), out_channels(), output_extent(x.size(2), weight.size(2), settings),
            output_extent(x.size(3), weight.size(3), settings)};
  }

  // The kernel as it lies in memory: [o, i, kh, kw], or [g, o/g, i/g, kh,
  // kw] in groups, with the tensor's own strides.
  dnnl::memory::desc layer_kernel_desc(DataType type) const {
    const auto st = weight.strides();
    const std::int64_t g = settings.groups;
    if (g == 1)
      return {{weight.size(0), weight.size(1), weight.size(2), weight.size(3)}, type, {st[0], st[1], st[2], st[3]}};
    // One step along the group axis skips o/g kernels: a contiguous [4, 3, 3, 3] weight in 2
    // groups has st[0] = 27 and so a group stride of 27 · 2 = 54.
    return {{g, weight.size(0) / g, weight.size(1), weight.size(2), weight.size(3)},
            type,
            {st[0] * (weight.size(0) / g), st[0], st[1], st[2], st[3]}};
  }
  // `any` leaves the layout to oneDNN; the finished primitive descriptor reports the choice
  // through `weights_desc`.
  dnnl::memory::desc any_kernel_desc() const {
    const std::int64_t g = settings.groups;
    if (g == 1) return {{weight.size(0), weight.size(1), weight.size(2), weight.size(3)}, DataType::f32, Tag::any};
    return {{g, weight.size(0) / g, weight.size(1), weight.size(2), weight.size(3)}, DataType::f32, Tag::any};
  }

  dnnl::post_ops post_ops(bool adding) const {
    dnnl::post_ops ops;
    // The sum goes first so that the activation sees convolution, bias and existing output
    // together, matching the fallback in `forward_adding_into`.
    if (adding) ops.append_sum(1.0f);
    switch (activation) {
      case ConvActivation::none:
        break;
      case ConvActivation::relu:
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        break;
      case ConvActivation::leaky_relu:
        // oneDNN's relu takes the slope for negative inputs as its alpha, so the 0 above gives the
        // plain relu.
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, negative_slope, 0.0f);
        break;
      case ConvActivation::silu:
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
        break;
      case ConvActivation::sigmoid:
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_logistic, 0.0f, 0.0f);
        break;
    }
    return ops;
  }

  // The kernel in `layout`, reordered from the layer's on first use.
  std::shared_ptr<const dnnl::memory> kernel_in(const dnnl::memory::desc& layout) {
    for (const auto& kernel : kernels)
      if (kernel->get_desc() == layout) return kernel;
    // `pack` admits F32 kernels only, so no conversion happens and the strides taken from `weight`
    // describe this memory.
    const at::Tensor source = weight.to(at::kFloat);
    dnnl::memory from(layer_kernel_desc(DataType::f32), cpu_engine(), source.data_ptr());
    auto to = std::make_shared<dnnl::memory>(layout, cpu_engine());
    dnnl::stream stream(cpu_engine());
    dnnl::reorder(from, *to).execute(stream, from, *to);
    stream.wait();
    kernels.push_back(to);
    return to;
  }

  std::shared_ptr<const Primitive> primitive_for(const InputSize& size) {
    const std::lock_guard lock(mutex);
    const auto found =
        std::find_if(primitives.begin(), primitives.end(), [&](const auto& p) { return p->size == size; });
    if (found != primitives.end()) {
      // The copy is taken before `erase` invalidates the iterator; pushing it back marks it as the
      // latest used.
      std::shared_ptr<const Primitive> primitive = *found;
      primitives.erase(found);
      primitives.push_back(primitive);
      return primitive;
    }
    const std::int64_t kh = weight.size(2), kw = weight.size(3);
    const dnnl::memory::desc src({size.n, in_channels(), size.h, size.w}, DataType::f32, Tag::nhwc);
    const dnnl::memory::desc dst(
        {size.n, out_channels(), output_extent(size.h, kh, settings), output_extent(size.w, kw, settings)},
        DataType::f32, Tag::nhwc);
    const dnnl::memory::dims strides{settings.stride, settings.stride};
    // oneDNN counts the gaps between taps, so a dilation of 1 becomes 0.
    const dnnl::memory::dims dilates{settings.dilation - 1, settings.dilation - 1};
    const dnnl::memory::dims padding{settings.padding, settings.padding};
    const auto desc =
        bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                               src, any_kernel_desc(), {{out_channels()}, DataType::f32, Tag::a}, dst,
                                               strides, dilates, padding, padding)
             : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                               src, any_kernel_desc(), dst, strides, dilates, padding, padding);
    dnnl::primitive_attr attr;
    attr.set_post_ops(post_ops(size.adding));
    // With scratch memory supplied by each run, threads can execute one kept primitive at the same
    // time.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    // A refusal throws here or at the descriptor above, before either list changes, so the next
    // run of this size tries again.
    const dnnl::convolution_forward::primitive_desc pd(desc, attr, cpu_engine());
    auto primitive = std::make_shared<const Primitive>(
        Primitive{size, dnnl::convolution_forward(pd), src, dst, pd.scratchpad_desc(), kernel_in(pd.weights_desc())});
    primitives.push_back(primitive);
    // The front is the least recently used. A thread still running it holds its own pointer, so
    // eviction does not free it.
    if (primitives.size() > kKeptSizes) primitives.erase(primitives.begin());
    return primitive;
  }

  // conv(x) + bias through the library's convolution, for a size oneDNN
  // refuses (the caller applies the activation).
  at::Tensor library_conv(const at::Tensor& x) const {
    return at::conv2d(x, weight, bias ? *bias : at::Tensor(), settings.stride, settings.padding, settings.dilation,
                      settings.groups);
  }

  void run(const at::Tensor& input, const at::Tensor& out, bool adding) {
    // oneDNN's fast kernels take channels-last maps without gaps: a band of
    // channels cut from a wider map, or a map in the default layout, is
    // copied into one first (as the library's convolution would).
    const at::Tensor x = input.contiguous(at::MemoryFormat::ChannelsLast);
    // oneDNN's parallel regions take this thread's OpenMP thread count, which
    // the library sets on a thread's first parallel call.
    at::internal::lazy_init_num_threads();
    const auto primitive = primitive_for({x.size(0), x.size(2), x.size(3), adding});
    const dnnl::engine& engine = cpu_engine();
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(primitive->src, engine, x.data_ptr())},
        {DNNL_ARG_WEIGHTS, *primitive->kernel},
        {DNNL_ARG_DST, dnnl::memory(primitive->dst, engine, out.data_ptr())}};
    if (bias)
      args.emplace(DNNL_ARG_BIAS, dnnl::memory({{out_channels()}, DataType::f32, Tag::a}, engine, bias->data_ptr()));
    at::Tensor scratch;
    // The tensor is declared outside this block because the oneDNN memory only points at it, and
    // it must last until the wait below.
    if (const std::size_t bytes = primitive->scratch.get_size(); bytes > 0) {
      scratch = at::empty({static_cast<std::int64_t>(bytes)}, x.options().dtype(at::kByte));
      args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(primitive->scratch, engine, scratch.data_ptr()));
    }
    dnnl::stream stream(engine);
    primitive->conv.execute(stream, args);
    stream.wait();
  }
};

OnednnConvolution::OnednnConvolution(std::unique_ptr<State> state) : state_(std::move(state)) {}
OnednnConvolution::~OnednnConvolution() = default;

std::shared_ptr<const OnednnConvolution> OnednnConvolution::pack(const Conv2d& conv) {
  const at::Tensor& w = conv.weight;
  if (!w.defined() || !w.is_cpu() || w.scalar_type() != at::kFloat || w.dim() != 4 || conv.settings.groups < 1 ||
      w.size(0) % conv.settings.groups != 0)
    return nullptr;
  // The bias is handed over as a bare pointer to a plain F32 vector, so one with gaps would be
  // misread.
  if (conv.bias && (!conv.bias->is_cpu() || conv.bias->scalar_type() != at::kFloat || conv.bias->dim() != 1 ||
                    !conv.bias->is_contiguous()))
    return nullptr;
  auto state = std::make_unique<State>();
  state->weight = w;
  state->bias = conv.bias;
  state->settings = conv.settings;
  state->activation = conv.activation;
  state->negative_slope = conv.negative_slope;
  return std::shared_ptr<const OnednnConvolution>(new OnednnConvolution(std::move(state)));
}

bool OnednnConvolution::packs(const Conv2d& conv) const {
  const State& s = *state_;
  // Identity of the tensors is compared, not their values: an equal copy counts as a different
  // convolution.
  const bool same_bias = conv.bias.has_value() == s.bias.has_value() && (!conv.bias || conv.bias->is_same(*s.bias));
  const ConvSettings& a = conv.settings;
  const ConvSettings& b = s.settings;
  return conv.weight.is_same(s.weight) && same_bias && a.padding == b.padding && a.stride == b.stride &&
         a.dilation == b.dilation && a.groups == b.groups && conv.activation == s.activation &&
         (conv.activation != ConvActivation::leaky_relu || conv.negative_slope == s.negative_slope);
}

bool OnednnConvolution::runs(const at::Tensor& x) const {
  // An empty batch is declined, and so is input needing gradients, as running oneDNN directly
  // records nothing for autograd.
  if (!x.defined() || !x.is_cpu() || x.scalar_type() != at::kFloat || x.dim() != 4 || x.requires_grad() ||
      x.size(1) != state_->in_channels() || x.size(0) == 0)
    return false;
  const auto out = state_->output_sizes(x);
  return out[2] > 0 && out[3] > 0;
}

// The exact shape and gapless layout matter because `run` writes through a descriptor built from
// the computed sizes, not from `into`.
bool OnednnConvolution::can_add_into(const at::Tensor& x, const at::Tensor& into) const {
  const auto out = state_->output_sizes(x);
  return into.defined() && into.is_cpu() && into.scalar_type() == at::kFloat && !into.requires_grad() &&
         into.sizes() == at::IntArrayRef(out.data(), out.size()) &&
         into.is_contiguous(at::MemoryFormat::ChannelsLast);
}

at::Tensor OnednnConvolution::forward(const at::Tensor& x) const {
  const auto sizes = state_->output_sizes(x);
  at::Tensor out = at::empty(sizes, x.options().memory_format(at::MemoryFormat::ChannelsLast));
  try {
    state_->run(x, out, /*adding=*/false);
  } catch (const dnnl::error&) {
    at::Tensor y = state_->library_conv(x);
    return activate_conv_output(y, state_->activation, state_->negative_slope);
  }
  return out;
}

void OnednnConvolution::forward_adding_into(const at::Tensor& x, const at::Tensor& into) const {
  try {
    state_->run(x, into, /*adding=*/true);
  } catch (const dnnl::error&) {
    // Refused before anything was written: the sum through the library.
    at::Tensor sum = into;
    // `sum` is a handle on the same storage, so the addition lands in the caller's map.
    sum.add_(state_->library_conv(x));
    activate_conv_output(sum, state_->activation, state_->negative_slope);
  }
}

}  // namespace velumi::ml
