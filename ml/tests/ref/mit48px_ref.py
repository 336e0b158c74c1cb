"""Reference for mit48px_network_test.cpp and bench/mit48px_bench.cpp: the
48-pixel line recogniser (backbone, xPos attention, pre-norm transformer,
incremental decoding with a cache of layer inputs, beam search, colour heads)
written directly in PyTorch, reading the synthetic weights the C++ side wrote.

usage:
  mit48px_ref.py WEIGHTS INPUT OUTPUT
      INPUT holds "images" (N, 3, 48, W), "widths" (N), "settings" (beam,
      max_seq_length, bos, eos) and "schedule" (steps, a) with "samples" (a):
      a hypotheses of the given lines fed the start token, then one schedule
      row per step. OUTPUT gets "memory", "mask", "step.{s}" (the decoder
      output of step s) and, per line i of the beam search, "tokens.{i}",
      "probability.{i}" and "colors.{i}" (fg, bg, fg_ind, bg_ind per row).
  mit48px_ref.py --bench WEIGHTS PART N WIDTH STEPS BEAM RUNS
      prints the median milliseconds of PART on a random (N, 3, 48, WIDTH)
      batch: "encode", the backbone and encoder; "beam", a beam search of
      exactly STEPS steps of width BEAM over the encoded lines (no end token
      is ever produced)
"""
import statistics
import sys
import time

import torch
import torch.nn.functional as F

from safetensors_io import read_safetensors, write_safetensors

HEADS, HEAD = 4, 80


def linear(w, p, x):
    return F.linear(x, w[p + ".weight"], w[p + ".bias"])


def bn(w, p, x):
    return F.batch_norm(x, w[p + ".running_mean"], w[p + ".running_var"], w[p + ".weight"], w[p + ".bias"],
                        False, 0.0, 1e-5)


def conv(w, p, x, stride=1, pad=0, groups=1):
    return F.conv2d(x, w[p + ".weight"], w[p + ".bias"], stride, pad, 1, groups)


def conv_bn_relu(w, cp, bp, x, stride=1, pad=0):
    return F.relu(bn(w, bp, conv(w, cp, x, stride, pad)))


def block(w, p, x, c, pad):
    y = bn(w, p + ".norm", conv(w, p + ".dwconv", x, 1, pad, c))
    y = conv(w, p + ".pwconv2", F.gelu(conv(w, p + ".pwconv1", y)))
    return x + w[p + ".gamma"] * y


def vdown(w, p, x, stride):
    n, c, h, wd = x.shape
    cols = x.permute(0, 3, 1, 2).reshape(n * wd, c, h)
    y = F.conv1d(cols, w[p + ".0.weight"].squeeze(-1), w[p + ".0.bias"], stride)
    y = y.reshape(n, wd, 320, -1).permute(0, 2, 3, 1)
    return F.relu(bn(w, p + ".1", y))


def backbone(w, x):
    b = "backbone."
    x = conv_bn_relu(w, b + "stem.0", b + "stem.1", x, 1, 3)
    x = conv_bn_relu(w, b + "stem.3", b + "stem.4", x, 2)
    x = conv_bn_relu(w, b + "stem.6", b + "stem.7", x, 1, 1)
    for i in range(4):
        x = block(w, f"{b}block1.{i}", x, 80, 3)
    x = conv_bn_relu(w, b + "down1.0", b + "down1.1", x, 2)
    for i in range(12):
        x = block(w, f"{b}block2.{i}", x, 160, 3)
    x = vdown(w, b + "down2", x, 2)
    for i in range(10):
        x = block(w, f"{b}block3.{i}", x, 320, 2)
    x = vdown(w, b + "down3", x, 2)
    for i in range(8):
        x = block(w, f"{b}block4.{i}", x, 320, 1)
    return vdown(w, b + "down4", x, 1)


def xpos(scale, x, offset, downscale):
    length = x.shape[1]
    if length == 0:
        return x
    total = offset + length
    rows = torch.arange(total, dtype=torch.float32)
    u = (rows - total // 2) * (1.0 / 320.0)
    z = torch.exp(u[:, None] * torch.log(scale)[None, :])
    half = x.shape[2] // 2
    theta = torch.exp(torch.arange(half, dtype=torch.float32) * (-9.21034049987793 / half))
    angles = rows[:, None] * theta[None, :]
    sin, cos = torch.sin(angles), torch.cos(angles)
    z, sin, cos = z[total - length:], sin[total - length:], cos[total - length:]
    if downscale:
        z = 1.0 / z
    s2 = (sin * z).repeat_interleave(2, dim=1)
    c2 = (cos * z).repeat_interleave(2, dim=1)
    rotated = torch.stack((-x[..., 1::2], x[..., ::2]), -1).flatten(-2)
    return x * c2 + rotated * s2


def heads(x):
    b, l, _ = x.shape
    return x.reshape(b, l, HEADS, HEAD).transpose(1, 2).reshape(b * HEADS, l, HEAD)


def attention(w, p, query, key, value, mask, offset):
    b, lq, e = query.shape
    lk = key.shape[1]
    scale = w[p + ".xpos.scale"]
    q = xpos(scale, heads(linear(w, p + ".q_proj", query) * 0.11180339887498948), offset, False)
    k = xpos(scale, heads(linear(w, p + ".k_proj", key)), 0, True)
    v = heads(linear(w, p + ".v_proj", value))
    a = torch.bmm(q, k.transpose(1, 2))
    if mask is not None:
        a = a.view(b, HEADS, lq, lk).masked_fill(mask.view(b, 1, 1, lk) != 0, float("-inf")).view(b * HEADS, lq, lk)
    a = torch.softmax(a, -1)
    out = torch.bmm(a, v).view(b, HEADS, lq, HEAD).transpose(1, 2).reshape(b, lq, e)
    return linear(w, p + ".out_proj", out)


def ln(w, p, x):
    return F.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], 1e-5)


def ffn(w, p, x):
    return linear(w, p + ".linear2", F.relu(linear(w, p + ".linear1", x)))


def count_layers(w, prefix):
    n = 0
    while f"{prefix}.{n}.norm1.weight" in w:
        n += 1
    return n


def padding_mask(widths, positions):
    mask = torch.zeros(len(widths), positions, dtype=torch.uint8)
    for i, width in enumerate(widths):
        valid = (int(width) + 3) // 4 + 2
        if valid < positions:
            mask[i, valid:] = 1
    return mask


def encode(w, images, widths):
    features = backbone(w, images)
    assert features.shape[2] == 1
    x = features.squeeze(2).transpose(1, 2)
    mask = padding_mask(widths, x.shape[1])
    for l in range(count_layers(w, "encoders")):
        p = f"encoders.{l}"
        n = ln(w, p + ".norm1", x)
        x = x + attention(w, p + ".self_attn", n, n, n, mask, 0)
        x = x + ffn(w, p, ln(w, p + ".norm2", x))
    return x, mask


class Hyp:
    def __init__(self, tokens, cache, sample, score):
        self.tokens, self.cache, self.sample, self.score = tokens, cache, sample, score


def decode_step(w, hyps, memory, mask):
    layers = count_layers(w, "decoders")
    s = len(hyps[0].tokens) - 1
    index = torch.tensor([h.sample for h in hyps], dtype=torch.long)
    mem, msk = memory.index_select(0, index), mask.index_select(0, index)
    x = w["embd.weight"].index_select(0, torch.tensor([h.tokens[-1] for h in hyps], dtype=torch.long))[:, None, :]
    for l in range(layers):
        p = f"decoders.{l}"
        t = torch.cat([torch.cat([h.cache[l] for h in hyps], 0), x], 1) if s > 0 else x
        for j, h in enumerate(hyps):
            h.cache[l] = t[j:j + 1]
        x1 = x + attention(w, p + ".self_attn", ln(w, p + ".norm1", x), ln(w, p + ".norm1", t),
                           ln(w, p + ".norm1", t), None, s)
        n2 = ln(w, p + ".norm2", x1)
        x2 = x1 + attention(w, p + ".multihead_attn", n2, mem, mem, msk, s)
        x = x2 + ffn(w, p, ln(w, p + ".norm3", x2))
    for j, h in enumerate(hyps):
        h.cache[layers] = torch.cat([h.cache[layers], x[j:j + 1]], 1) if s > 0 else x[j:j + 1]
    return x.squeeze(1)


def rank(w, x, k):
    logits = linear(w, "pred", F.gelu(linear(w, "pred1.0", x)))
    logp = torch.log_softmax(logits, -1)
    # A stable sort keeps equal values in ascending token order.
    values, order = torch.sort(logp, stable=True, dim=-1, descending=True)
    return list(zip(values[:, :k].tolist(), order[:, :k].tolist()))


def normalised(h):
    return torch.as_tensor(h.score, dtype=torch.float32) / float(max(len(h.tokens) - 1, 1))


def beam_search(w, memory, mask, beam, max_seq, bos, eos):
    layers = count_layers(w, "decoders")
    n = memory.shape[0]
    k = max(beam, 1)
    live = [Hyp([bos], [torch.zeros(1, 0, 320) for _ in range(layers + 1)], i, torch.tensor(0.0)) for i in range(n)]
    finished = [[] for _ in range(n)]
    latest = [None] * n

    def step(live):
        out = decode_step(w, live, memory, mask)
        ranked = rank(w, out, k)
        cands = [[] for _ in range(n)]
        for h, (lps, ids) in zip(live, ranked):
            for lp, i in zip(lps, ids):
                cands[h.sample].append(Hyp(h.tokens + [i], list(h.cache), h.sample,
                                           h.score + torch.tensor(lp, dtype=torch.float32)))
        nxt = []
        for line, cs in enumerate(cands):
            if not cs:
                continue
            cs.sort(key=lambda h: -float(normalised(h)))
            latest[line] = cs[0]
            if len(finished[line]) >= 2:
                continue
            joined = 0
            for c in cs:
                if c.tokens[-1] == eos:
                    finished[line].append(c)
                    if len(finished[line]) >= 2:
                        break
                elif joined < k:
                    nxt.append(c)
                    joined += 1
        return nxt

    live = step(live)
    t = 1
    while t < max_seq and live:
        live = step(live)
        t += 1
    chosen = []
    for line in range(n):
        if finished[line]:
            best = finished[line][0]
            for h in finished[line][1:]:
                if float(normalised(h)) >= float(normalised(best)):
                    best = h
        else:
            best = latest[line]
        chosen.append(best)
    return chosen


def colour_rows(w, h):
    u = F.relu(linear(w, "color_pred1.0", h.cache[-1]))
    parts = [linear(w, name, u).squeeze(0) for name in ("color_pred_fg", "color_pred_bg", "color_pred_fg_ind",
                                                       "color_pred_bg_ind")]
    return torch.cat(parts, 1)


def check(weights_path, input_path, output_path):
    w = read_safetensors(weights_path)
    inputs = read_safetensors(input_path)
    beam, max_seq, bos, eos = (int(v) for v in inputs["settings"].tolist())
    widths = [int(v) for v in inputs["widths"].tolist()]
    out = {}
    with torch.no_grad():
        memory, mask = encode(w, inputs["images"], widths)
        out["memory"], out["mask"] = memory, mask.float()
        layers = count_layers(w, "decoders")
        samples = [int(v) for v in inputs["samples"].tolist()]
        hyps = [Hyp([bos], [torch.zeros(1, 0, 320) for _ in range(layers + 1)], s, 0.0) for s in samples]
        schedule = inputs["schedule"].long().tolist()
        for s in range(len(schedule) + 1):
            out[f"step.{s}"] = decode_step(w, hyps, memory, mask)
            if s < len(schedule):
                for h, token in zip(hyps, schedule[s]):
                    h.tokens.append(token)
        for i, h in enumerate(beam_search(w, memory, mask, beam, max_seq, bos, eos)):
            out[f"tokens.{i}"] = torch.tensor(h.tokens[1:], dtype=torch.float32)
            out[f"probability.{i}"] = torch.exp(normalised(h)).reshape(1)
            out[f"colors.{i}"] = colour_rows(w, h)
    write_safetensors(output_path, out)


def bench(weights_path, part, n, width, steps, beam, runs):
    torch.manual_seed(0)
    w = read_safetensors(weights_path)
    images = torch.rand(n, 3, 48, width) * 2 - 1
    widths = [width] * n
    vocab = w["embd.weight"].shape[0]
    timings = []
    with torch.no_grad():
        memory, mask = encode(w, images, widths)
        for _ in range(runs):
            start = time.perf_counter()
            if part == "encode":
                encode(w, images, widths)
            else:
                beam_search(w, memory, mask, beam, steps, 1, vocab)
            timings.append((time.perf_counter() - start) * 1000)
    print(statistics.median(timings))


if __name__ == "__main__":
    if sys.argv[1] == "--bench":
        bench(sys.argv[2], sys.argv[3], *(int(v) for v in sys.argv[4:9]))
    else:
        check(*sys.argv[1:4])
