"""Reference for flux2_vae_test.cpp: the image autoencoder in plain PyTorch.

Reads the synthetic weights and the image that the C++ test wrote (both
safetensors), encodes the image to the normalised packed latent, decodes that
latent again, and writes both as F32 safetensors ("latent", "decoded").
Attention here is one unchunked softmax over all positions.

usage: flux2_vae_ref.py WEIGHTS INPUT ENCODER_PLAN DECODER_PLAN OUTPUT
       (plans as comma-separated channel counts, e.g. 32,32,64,64)

With --bench it times one encode or decode of a random HEIGHT × WIDTH image
(after a warm-up) with THREADS threads and prints the milliseconds, for
bench/flux2_bench.cpp:
       flux2_vae_ref.py --bench WEIGHTS ENCODER_PLAN DECODER_PLAN HEIGHT WIDTH THREADS encode|decode
"""
import sys
import time

import torch
import torch.nn.functional as F

from safetensors_io import read_safetensors, write_safetensors

GROUPS = 32
LAYERS = 2
LATENT = 32


def build(w, enc_plan, dec_plan):

    def conv(x, name, stride=1, padding=1):
        return F.conv2d(x, w[name + ".weight"], w[name + ".bias"], stride=stride, padding=padding)

    def norm(x, name):
        return F.group_norm(x, GROUPS, w[name + ".weight"], w[name + ".bias"], eps=1e-6)

    def resnet(x, name):
        h = conv(F.silu(norm(x, name + ".norm1")), name + ".conv1")
        h = conv(F.silu(norm(h, name + ".norm2")), name + ".conv2")
        shortcut = conv(x, name + ".conv_shortcut", padding=0) if name + ".conv_shortcut.weight" in w else x
        return shortcut + h

    def attention(x, name):
        b, c, hh, ww = x.shape
        n = norm(x, name + ".group_norm").permute(0, 2, 3, 1).reshape(b, hh * ww, c)
        q = F.linear(n, w[name + ".to_q.weight"], w[name + ".to_q.bias"])
        k = F.linear(n, w[name + ".to_k.weight"], w[name + ".to_k.bias"])
        v = F.linear(n, w[name + ".to_v.weight"], w[name + ".to_v.bias"])
        a = torch.softmax(q @ k.transpose(1, 2) / c**0.5, dim=-1) @ v
        a = F.linear(a, w[name + ".to_out.0.weight"], w[name + ".to_out.0.bias"])
        return a.reshape(b, hh, ww, c).permute(0, 3, 1, 2) + x

    def mid(x, name):
        x = resnet(x, name + ".resnets.0")
        x = attention(x, name + ".attentions.0")
        return resnet(x, name + ".resnets.1")

    def encoder(x):
        x = conv(x, "encoder.conv_in")
        for i in range(len(enc_plan)):
            for j in range(LAYERS):
                x = resnet(x, f"encoder.down_blocks.{i}.resnets.{j}")
            if i + 1 < len(enc_plan):
                x = conv(F.pad(x, (0, 1, 0, 1)), f"encoder.down_blocks.{i}.downsamplers.0.conv", stride=2, padding=0)
        x = mid(x, "encoder.mid_block")
        return conv(F.silu(norm(x, "encoder.conv_norm_out")), "encoder.conv_out")

    def decoder(x):
        x = conv(x, "decoder.conv_in")
        x = mid(x, "decoder.mid_block")
        for i in range(len(dec_plan)):
            for j in range(LAYERS + 1):
                x = resnet(x, f"decoder.up_blocks.{i}.resnets.{j}")
            if i + 1 < len(dec_plan):
                x = conv(F.interpolate(x, scale_factor=2.0, mode="nearest"), f"decoder.up_blocks.{i}.upsamplers.0.conv")
        return conv(F.silu(norm(x, "decoder.conv_norm_out")), "decoder.conv_out")

    mean = w["bn.running_mean"].reshape(1, -1, 1, 1)
    std = torch.sqrt(w["bn.running_var"].reshape(1, -1, 1, 1) + 1e-4)

    def encode(image):
        z = conv(encoder(image), "quant_conv", padding=0)[:, :LATENT]
        b, c, h, ww = z.shape
        packed = z.reshape(b, c, h // 2, 2, ww // 2, 2).permute(0, 1, 3, 5, 2, 4).reshape(b, c * 4, h // 2, ww // 2)
        return (packed - mean) / std

    def decode(latent):
        u = latent * std + mean
        b, c, h, ww = u.shape
        u = u.reshape(b, c // 4, 2, 2, h, ww).permute(0, 1, 4, 2, 5, 3).reshape(b, c // 4, h * 2, ww * 2)
        return decoder(conv(u, "post_quant_conv", padding=0))

    return encode, decode


def plans(enc, dec):
    return [int(c) for c in enc.split(",")], [int(c) for c in dec.split(",")][::-1]


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench":
        weights, enc, dec, height, width, threads, mode = sys.argv[2:9]
        torch.set_num_threads(int(threads))
        encode, decode = build(read_safetensors(weights), *plans(enc, dec))
        if mode == "encode":
            run, x = encode, torch.rand(1, 3, int(height), int(width)) * 2 - 1
        else:
            run, x = decode, torch.randn(1, 128, int(height) // 16, int(width) // 16)
        run(x)
        start = time.perf_counter()
        run(x)
        print((time.perf_counter() - start) * 1000.0)
        return
    encode, decode = build(read_safetensors(sys.argv[1]), *plans(sys.argv[3], sys.argv[4]))
    latent = encode(read_safetensors(sys.argv[2])["input"])
    write_safetensors(sys.argv[5], {"latent": latent, "decoded": decode(latent)})


if __name__ == "__main__":
    main()
