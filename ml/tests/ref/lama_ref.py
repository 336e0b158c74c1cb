"""PyTorch reference of the LaMa generator, for lama_network_test.cpp and the
benchmark.

Builds the generator from the weights file by name (base width and block
count as arguments), with every batch norm in evaluation form and the
Fourier unit's inverse written out as we define it: the half spectrum is
copied into a full one, the upper columns are rebuilt row by row from
Hermitian symmetry (each read sees the writes before it), the full
spectrum is transformed back, the real part kept and divided by H*W.

usage: lama_ref.py WEIGHTS BASE BLOCKS INPUT OUTPUT
    INPUT holds "image" [b, 3, H, W] and "mask" [b, 1, H, W]; OUTPUT gets
    "output" (the forward), "unit" (the first block's Fourier unit on
    "unit_input" of INPUT, our scaling) and "unit_ortho" (the same unit with
    orthonormal scaling of both transforms, as the published LaMa unit has).
usage: lama_ref.py --bench WEIGHTS BASE BLOCKS HEIGHT WIDTH THREADS [RUNS]
    after a warm-up run, prints the median milliseconds of RUNS forwards
    (default 1; the inverse as torch.fft.irfft2, as eager LaMa runs it); with
    RUNS = 0, serves: one forward per line read from standard input,
    answering with its wall and process CPU milliseconds.
"""
import sys

import torch
import torch.nn.functional as F

from reference_bench import time_forward
from safetensors_io import read_safetensors, write_safetensors


def irfft2_rebuilt(spectrum, width):
    """spectrum [..., H, Wh] complex -> real [..., H, width] (our inverse)."""
    h, wh = spectrum.shape[-2], spectrum.shape[-1]
    full = torch.zeros(spectrum.shape[:-2] + (h, width), dtype=torch.complex128)
    full[..., :, :min(width, wh)] = spectrum[..., :, :min(width, wh)].to(torch.complex128)
    if wh > 1:
        m = torch.arange(1, wh)
        for j in range(h):
            full[..., j, width - m] = torch.conj(full[..., (h - j) % h, m])
    out = torch.fft.ifft2(full, norm="forward").real / (h * width)
    return out.to(torch.float32)


class Lama:
    def __init__(self, w, base, blocks, fast=False):
        self.w, self.base, self.blocks, self.fast = w, base, blocks, fast
        self.ortho = False

    def bn(self, x, prefix):
        w = self.w
        return F.batch_norm(x, w[prefix + ".running_mean"], w[prefix + ".running_var"],
                            w[prefix + ".weight"], w[prefix + ".bias"], False, 0.0, 1e-5)

    def conv(self, x, prefix, stride=1, pad=0):
        if pad:
            x = F.pad(x, (pad, pad, pad, pad), mode="reflect")
        return F.conv2d(x, self.w[prefix + ".weight"], self.w.get(prefix + ".bias"), stride)

    def fourier_unit(self, a, prefix):
        b, c, h, w = a.shape
        if self.ortho:
            s = torch.fft.rfft2(a, norm="ortho")
        else:
            s = torch.fft.rfft2(a, norm="backward")
        s = torch.view_as_real(s)
        wh = s.shape[3]
        s = s.permute(0, 1, 4, 2, 3).contiguous().view(b, 2 * c, h, wh)
        t = F.relu(self.bn(F.conv2d(s, self.w[prefix + ".conv_layer.weight"]), prefix + ".bn"))
        t = t.view(b, c, 2, h, wh).permute(0, 1, 3, 4, 2).contiguous()
        t = torch.view_as_complex(t)
        if self.ortho:
            return torch.fft.irfft2(t, s=(h, w), norm="ortho")
        if self.fast:
            return torch.fft.irfft2(t, s=(h, w), norm="backward")
        return irfft2_rebuilt(t, w)

    def spectral(self, x, prefix):
        a = F.relu(self.bn(F.conv2d(x, self.w[prefix + ".conv1.0.weight"]), prefix + ".conv1.1"))
        f = self.fourier_unit(a, prefix + ".fu")
        return F.conv2d(a + f, self.w[prefix + ".conv2.weight"])

    def ffc(self, prefix, x_l, x_g, stride, pad):
        w = self.w
        y_l = self.conv(x_l, prefix + ".ffc.convl2l", stride, pad)
        if x_g is not None and prefix + ".ffc.convg2l.weight" in w:
            y_l = y_l + self.conv(x_g, prefix + ".ffc.convg2l", stride, pad)
        y_g = None
        if prefix + ".ffc.convl2g.weight" in w:
            y_g = self.conv(x_l, prefix + ".ffc.convl2g", stride, pad)
        if x_g is not None and prefix + ".ffc.convg2g.conv1.0.weight" in w:
            s = self.spectral(x_g, prefix + ".ffc.convg2g")
            y_g = s if y_g is None else y_g + s
        if prefix + ".bn_l.weight" in w:
            y_l = F.relu(self.bn(y_l, prefix + ".bn_l"))
        if y_g is not None and prefix + ".bn_g.weight" in w:
            y_g = F.relu(self.bn(y_g, prefix + ".bn_g"))
        return y_l, y_g

    def forward(self, image, mask):
        H, W = image.shape[2], image.shape[3]
        inv = 1 - mask
        x = torch.cat([image * inv, mask], 1)
        x = F.pad(x, (3, 3, 3, 3), mode="reflect")
        l, g = self.ffc("model.1", x, None, 1, 0)
        for i in (2, 3, 4):
            l, g = self.ffc("model.%d" % i, l, g, 2, 1)
        for i in range(5, 5 + self.blocks):
            p = "model.%d" % i
            l1, g1 = self.ffc(p + ".conv1", l, g, 1, 1)
            l1, g1 = self.ffc(p + ".conv2", l1, g1, 1, 1)
            l, g = l + l1, g + g1
        y = torch.cat([l, g], 1)
        up = self.blocks + 6
        for i in (up, up + 3, up + 6):
            p = "model.%d" % i
            y = F.conv_transpose2d(y, self.w[p + ".weight"], self.w[p + ".bias"], 2, 1, 1)
            y = F.relu(self.bn(y, "model.%d" % (i + 1)))
        y = F.pad(y, (3, 3, 3, 3), mode="reflect")
        y = torch.sigmoid(self.conv(y, "model.%d" % (up + 10)))
        y = y[:, :, :H, :W]
        return y * mask + image * inv


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench":
        weights, base, blocks, h, w, threads = sys.argv[2:8]
        runs = int(sys.argv[8]) if len(sys.argv) > 8 else 1
        torch.set_num_threads(int(threads))
        net = Lama(read_safetensors(weights), int(base), int(blocks), fast=True)
        torch.manual_seed(0)
        image = torch.rand(1, 3, int(h), int(w))
        mask = (torch.rand(1, 1, int(h), int(w)) > 0.7).float()
        time_forward(lambda: net.forward(image, mask), runs)
        return
    weights, base, blocks, inputs, output = sys.argv[1:6]
    net = Lama(read_safetensors(weights), int(base), int(blocks))
    x = read_safetensors(inputs)
    out = {"output": net.forward(x["image"], x["mask"])}
    unit_prefix = "model.5.conv1.ffc.convg2g.fu"
    out["unit"] = net.fourier_unit(x["unit_input"], unit_prefix)
    net.ortho = True
    out["unit_ortho"] = net.fourier_unit(x["unit_input"], unit_prefix)
    write_safetensors(output, out)


if __name__ == "__main__":
    main()
