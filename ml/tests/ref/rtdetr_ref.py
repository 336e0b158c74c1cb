"""Reference for comic_text_bubble_detector_reference_test.cpp and
bench/comic_text_bubble_detector_bench.cpp: the comic text and bubble
detector's RT-DETR v2 network written directly in PyTorch (residual backbone,
hybrid encoder with the column-first sine-cosine embedding, query selection,
deformable decoder with per-layer box and class heads), reading the synthetic
weights the C++ side wrote. The layers it shares with the page-layout model
come from pp_doclayout_v3_ref.py.

usage:
  rtdetr_ref.py --forward CONFIG WEIGHTS INPUT OUTPUT
      CONFIG is the model's "config.json", INPUT holds "pixel_values"; writes
      "logits", "boxes" and the intermediates "stage.{s}", "encoder.{i}",
      "target" and "reference".
  rtdetr_ref.py --bench-forward CONFIG WEIGHTS SIDE RUNS THREADS
      time the forward on a 1 × 3 × SIDE × SIDE input: the median wall and
      process CPU milliseconds of RUNS calls, or with RUNS 0 one call per
      line of standard input
"""
import json
import sys

import torch
import torch.nn.functional as F

from pp_doclayout_v3_ref import (act, anchors_of, attention, bench, bn, encode_levels, fuse_levels, inverse_sigmoid,
                                 layer_norm, linear, mlp, msda)
from safetensors_io import read_safetensors, write_safetensors

BACKBONE_DEFAULTS = {"num_channels": 3, "embedding_size": 64, "hidden_sizes": [256, 512, 1024, 2048],
                     "depths": [3, 4, 6, 3], "hidden_act": "relu", "downsample_in_first_stage": False,
                     "downsample_in_bottleneck": False, "out_features": ["stage2", "stage3", "stage4"]}


def resnet_conv(w, p, x, eps, stride, activation):
    weight = w[p + ".convolution.weight"]
    y = F.conv2d(x, weight, None, stride, weight.shape[-1] // 2)
    return act(activation, bn(w, p + ".normalization", y, eps))


def bottleneck(w, p, x, b, eps, stride, in_ch, out_ch):
    a = b["hidden_act"]
    if stride == 2:
        residual = resnet_conv(w, p + ".shortcut.1", F.avg_pool2d(x, 2, 2), eps, 1, None)
    elif in_ch != out_ch:
        residual = resnet_conv(w, p + ".shortcut", x, eps, 1, None)
    else:
        residual = x
    early = b["downsample_in_bottleneck"]
    y = resnet_conv(w, p + ".layer.0", x, eps, stride if early else 1, a)
    y = resnet_conv(w, p + ".layer.1", y, eps, 1 if early else stride, a)
    y = resnet_conv(w, p + ".layer.2", y, eps, 1, None)
    return act(a, y + residual)


def resnet(w, b, eps, x):
    p = "model.backbone.model."
    a = b["hidden_act"]
    for n, stride in enumerate((2, 1, 1)):
        x = resnet_conv(w, f"{p}embedder.embedder.{n}", x, eps, stride, a)
    x = F.max_pool2d(F.pad(x, (1, 1, 1, 1), value=0.0), 3, 2)
    named = {"stem": x}
    for i in range(min(len(b["hidden_sizes"]), len(b["depths"]))):
        out_ch = b["hidden_sizes"][i]
        in_ch = b["embedding_size"] if i == 0 else b["hidden_sizes"][i - 1]
        stride = 2 if (i > 0 or b["downsample_in_first_stage"]) else 1
        x = bottleneck(w, f"{p}encoder.stages.{i}.layers.0", x, b, eps, stride, in_ch, out_ch)
        for j in range(1, b["depths"][i]):
            x = bottleneck(w, f"{p}encoder.stages.{i}.layers.{j}", x, b, eps, 1, out_ch, out_ch)
        named[f"stage{i + 1}"] = x
    return named


def sincos_column_first(width, height, dim, temperature):
    d = dim // 4
    omega = temperature ** (-torch.arange(d, dtype=torch.float32) / d)
    gy, gx = torch.meshgrid(torch.arange(height, dtype=torch.float32), torch.arange(width, dtype=torch.float32),
                            indexing="ij")
    out_w = gx.flatten()[:, None] * omega[None]
    out_h = gy.flatten()[:, None] * omega[None]
    return torch.cat([out_w.sin(), out_w.cos(), out_h.sin(), out_h.cos()], 1)[None]


def rtdetr_forward(w, c, pixels):
    b_cfg = dict(BACKBONE_DEFAULTS, **c.get("backbone_config", {}))
    eps, ln_eps, d = c["batch_norm_eps"], c["layer_norm_eps"], c["d_model"]
    named = resnet(w, b_cfg, eps, pixels)
    features = [named[n] for n in b_cfg["out_features"]]

    def proj(p, x, stride=1, padding=0):
        return bn(w, p + ".1", F.conv2d(x, w[p + ".0.weight"], None, stride, padding), eps)

    inputs = [proj(f"model.encoder_input_proj.{i}", f) for i, f in enumerate(features)]
    fused = fuse_levels(w, c, encode_levels(w, c, inputs, sincos_column_first))
    sources = [proj(f"model.decoder_input_proj.{j}", e) for j, e in enumerate(fused)]
    x = fused[-1]
    for j in range(len(sources), c["num_feature_levels"]):
        x = proj(f"model.decoder_input_proj.{j}", x, 2, 1)
        sources.append(x)
    shapes = [(s.shape[2], s.shape[3]) for s in sources]
    flat = torch.cat([s.flatten(2).transpose(1, 2) for s in sources], 1)
    anchors, valid = anchors_of(shapes)
    memory = layer_norm(w, "model.enc_output.1", linear(w, "model.enc_output.0", flat * valid), ln_eps)
    scores = linear(w, "model.enc_score_head", memory).max(-1).values
    k = min(c["num_queries"], scores.shape[1])
    idx = torch.topk(scores, k, dim=1).indices
    gather = lambda t: torch.gather(t, 1, idx[..., None].expand(-1, -1, t.shape[-1]))
    target = gather(memory)
    ref = gather(mlp(w, "model.enc_bbox_head", memory, 3) + anchors)
    heads, levels, points = c["decoder_attention_heads"], c["decoder_n_levels"], c["decoder_n_points"]
    b, q, s = target.shape[0], target.shape[1], flat.shape[1]
    r, h = torch.sigmoid(ref), target
    logits = None
    for layer in range(c["decoder_layers"]):
        lp = f"model.decoder.layers.{layer}"
        pos = mlp(w, "model.decoder.query_pos_head", r, 2)
        h = layer_norm(w, lp + ".self_attn_layer_norm", h + attention(w, lp + ".self_attn", h, pos, heads), ln_eps)
        query = h + pos
        value = linear(w, lp + ".encoder_attn.value_proj", flat).view(b, s, heads, d // heads)
        offsets = linear(w, lp + ".encoder_attn.sampling_offsets", query).view(b, q, heads, levels, points, 2)
        weights = torch.softmax(linear(w, lp + ".encoder_attn.attention_weights", query).view(
            b, q, heads, levels * points), -1).view(b, q, heads, levels, points)
        y = msda(value, shapes, r[:, :, None], offsets, weights, points, c["decoder_offset_scale"])
        h = layer_norm(w, lp + ".encoder_attn_layer_norm", h + linear(w, lp + ".encoder_attn.output_proj", y), ln_eps)
        f = linear(w, lp + ".fc2", act(c["decoder_activation_function"], linear(w, lp + ".fc1", h)))
        h = layer_norm(w, lp + ".final_layer_norm", h + f, ln_eps)
        r = torch.sigmoid(mlp(w, f"model.decoder.bbox_embed.{layer}", h, 3) + inverse_sigmoid(r))
        logits = linear(w, f"model.decoder.class_embed.{layer}", h)
    out = {"logits": logits, "boxes": r, "target": target, "reference": ref}
    for name, value in named.items():
        out[name] = value
    for i, e in enumerate(fused):
        out[f"encoder.{i}"] = e
    return out


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--forward":
        config, w, inputs = json.load(open(sys.argv[2])), read_safetensors(sys.argv[3]), read_safetensors(sys.argv[4])
        write_safetensors(sys.argv[5], rtdetr_forward(w, config, inputs["pixel_values"]))
        return
    if sys.argv[1] == "--bench-forward":
        config, w = json.load(open(sys.argv[2])), read_safetensors(sys.argv[3])
        side, runs = int(sys.argv[4]), int(sys.argv[5])
        torch.set_num_threads(int(sys.argv[6]))
        x = torch.rand(1, 3, side, side)
        bench(lambda: rtdetr_forward(w, config, x), runs)
        return
    raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
