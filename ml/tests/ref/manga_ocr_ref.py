"""Reference for manga_ocr_network_test.cpp and bench/manga_ocr_bench.cpp: the
manga recogniser (a ViT image encoder and a BERT text decoder with
cross-attention, decoded greedily) written directly in PyTorch, reading the
synthetic weights and the configuration the C++ side wrote.

Two forms of the decoder's self-attention are computed: "padding" (masked
by padding only, the form Velumi builds) and "causal" (padding plus the
look-ahead mask of the usual BERT decoder). The prediction head adds both
of its stored bias vectors, as Velumi does.

usage:
  manga_ocr_ref.py WEIGHTS CONFIG INPUT OUTPUT
      INPUT holds pixel_values [B, K, S, S], input_ids [B, M] and
      attention_mask [B, M] (as floats); OUTPUT gets the encoder states, the
      decoder logits of both forms on those ids and the greedy ids of both
      forms (as floats, one row per crop, padded with -1).
  manga_ocr_ref.py --bench WEIGHTS CONFIG BATCH RUNS
      prints the median milliseconds of the encoder plus greedy generation
      on a random [BATCH, K, S, S] input, then the steps taken
"""
import json
import math
import statistics
import sys
import time

import torch
import torch.nn.functional as F

from safetensors_io import read_safetensors, write_safetensors

ACTIVATIONS = {
    "gelu": F.gelu,
    "gelu_new": lambda x: F.gelu(x, approximate="tanh"),
    "relu": F.relu,
}


def linear(w, p, x, bias=True):
    return F.linear(x, w[p + ".weight"], w[p + ".bias"] if bias else None)


def layer_norm(w, p, x, eps):
    return F.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], eps)


def heads(x, n):
    b, l, a = x.shape
    return x.view(b, l, n, a // n).transpose(1, 2)


def merge(x):
    b, n, l, d = x.shape
    return x.transpose(1, 2).reshape(b, l, n * d)


def encoder(w, cfg, pixel_values):
    e, eps, n = "encoder.embeddings", cfg["layer_norm_eps"], cfg["num_attention_heads"]
    act = ACTIVATIONS[cfg["hidden_act"]]
    p = cfg["patch_size"]
    x = F.conv2d(pixel_values, w[e + ".patch_embeddings.projection.weight"],
                 w[e + ".patch_embeddings.projection.bias"], stride=p)
    x = x.flatten(2).transpose(1, 2)
    x = torch.cat([w[e + ".cls_token"].expand(x.shape[0], -1, -1), x], 1) + w[e + ".position_embeddings"]
    for i in range(cfg["num_hidden_layers"]):
        l = f"encoder.encoder.layer.{i}"
        a = layer_norm(w, l + ".layernorm_before", x, eps)
        q, k, v = (heads(linear(w, f"{l}.attention.attention.{t}", a, cfg["qkv_bias"]), n)
                   for t in ("query", "key", "value"))
        probs = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), -1)
        x = x + linear(w, l + ".attention.output.dense", merge(probs @ v))
        h = act(linear(w, l + ".intermediate.dense", layer_norm(w, l + ".layernorm_after", x, eps)))
        x = x + linear(w, l + ".output.dense", h)
    return layer_norm(w, "encoder.layernorm", x, eps)


def attention(w, p, x, kv, mask, n, eps):
    q, k, v = heads(linear(w, p + ".self.query", x), n), heads(linear(w, p + ".self.key", kv), n), \
        heads(linear(w, p + ".self.value", kv), n)
    scores = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(q.shape[-1])) + mask
    context = merge(torch.softmax(scores.float(), -1).to(scores.dtype) @ v)
    return layer_norm(w, p + ".output.LayerNorm", linear(w, p + ".output.dense", context) + x, eps)


def decoder(w, cfg, ids, mask, states, causal):
    eps, n = cfg["layer_norm_eps"], cfg["num_attention_heads"]
    gelu = F.gelu if cfg["hidden_act"] == "gelu" else (lambda x: F.gelu(x, approximate="tanh"))
    e = "decoder.bert.embeddings"
    seq = ids.shape[1]
    x = w[e + ".word_embeddings.weight"][ids] + w[e + ".token_type_embeddings.weight"][torch.zeros_like(ids)]
    x = layer_norm(w, e + ".LayerNorm", x + w[e + ".position_embeddings.weight"][torch.arange(seq)][None], eps)
    self_mask = (1.0 - mask[:, None, None, :]) * -10000.0
    if causal:
        look_ahead = torch.tril(torch.ones(seq, seq))[None, None]
        self_mask = (1.0 - mask[:, None, None, :] * look_ahead) * -10000.0
    cross_mask = torch.zeros(1, 1, 1, states.shape[1])
    for i in range(cfg["num_hidden_layers"]):
        l = f"decoder.bert.encoder.layer.{i}"
        s = attention(w, l + ".attention", x, x, self_mask, n, eps)
        r = attention(w, l + ".crossattention", s, states, cross_mask, n, eps)
        h = gelu(linear(w, l + ".intermediate.dense", r))
        x = layer_norm(w, l + ".output.LayerNorm", linear(w, l + ".output.dense", h) + r, eps)
    c = "decoder.cls.predictions"
    t = layer_norm(w, c + ".transform.LayerNorm", gelu(linear(w, c + ".transform.dense", x)), eps)
    return linear(w, c + ".decoder", t) + w[c + ".bias"]


def generate(w, config, pixel_values, causal):
    dec = config["decoder"]
    states = encoder(w, config["encoder"], pixel_values)
    rows = [[config["decoder_start_token_id"]] for _ in range(pixel_values.shape[0])]
    done = [False] * len(rows)
    for _ in range(min(config["max_length"], dec["max_position_embeddings"])):
        width = max(len(r) for r in rows)
        ids = torch.full((len(rows), width), config["pad_token_id"], dtype=torch.long)
        mask = torch.zeros(len(rows), width)
        for b, r in enumerate(rows):
            ids[b, :len(r)] = torch.tensor(r)
            mask[b, :len(r)] = 1.0
        logits = decoder(w, dec, ids, mask, states, causal)
        extended = False
        for b, r in enumerate(rows):
            if done[b]:
                continue
            token = int(logits[b, len(r) - 1].float().argmax())
            r.append(token)
            if token == config["eos_token_id"]:
                done[b] = True
            else:
                extended = True
        if not extended:
            break
    return rows


def padded(rows):
    width = max(len(r) for r in rows)
    return torch.tensor([r + [-1] * (width - len(r)) for r in rows], dtype=torch.float32)


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench":
        w = read_safetensors(sys.argv[2])
        with open(sys.argv[3]) as f:
            config = json.load(f)
        batch, runs = int(sys.argv[4]), int(sys.argv[5])
        enc = config["encoder"]
        x = torch.rand(batch, enc["num_channels"], enc["image_size"], enc["image_size"])
        rows = generate(w, config, x, False)
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            rows = generate(w, config, x, False)
            times.append((time.perf_counter() - start) * 1000.0)
        print(f"{statistics.median(times):.3f}")
        print(max(len(r) for r in rows) - 1)
        return
    w = read_safetensors(sys.argv[1])
    with open(sys.argv[2]) as f:
        config = json.load(f)
    inputs = read_safetensors(sys.argv[3])
    pixel_values = inputs["pixel_values"]
    states = encoder(w, config["encoder"], pixel_values)
    ids, mask = inputs["input_ids"].long(), inputs["attention_mask"]
    out = {"encoder": states}
    for form, causal in (("padding", False), ("causal", True)):
        out["logits_" + form] = decoder(w, config["decoder"], ids, mask, states[: ids.shape[0]], causal)
        out["ids_" + form] = padded(generate(w, config, pixel_values, causal))
    write_safetensors(sys.argv[4], out)


if __name__ == "__main__":
    main()
