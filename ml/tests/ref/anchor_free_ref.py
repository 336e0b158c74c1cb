"""The box decoding shared by the references of the anchor-free YOLO heads
(speech_bubble_ref.py, anime_text_ref.py)."""
import torch
import torch.nn.functional as F


def decode_levels(ys, nc, dfl_weight):
    """Level outputs (b, 4 * reg_max + nc, h, w) at strides 8, 16 and 32 ->
    boxes (b, 4, A) as centre x, centre y, width, height in input pixels, and
    the class logits (b, nc, A)."""
    reg_max = dfl_weight.shape[1]
    no = nc + 4 * reg_max
    points, strides = [], []
    for y, stride in zip(ys, (8.0, 16.0, 32.0)):
        _, _, hh, ww = y.shape
        sx = torch.arange(ww, dtype=y.dtype) + 0.5
        sy = torch.arange(hh, dtype=y.dtype) + 0.5
        gy, gx = torch.meshgrid(sy, sx, indexing="ij")
        points.append(torch.stack((gx, gy), -1).view(-1, 2))
        strides.append(torch.full((hh * ww, 1), stride, dtype=y.dtype))
    anchors = torch.cat(points).transpose(0, 1).unsqueeze(0)
    stride = torch.cat(strides).transpose(0, 1)
    flat = torch.cat([y.view(y.shape[0], no, -1) for y in ys], 2)
    box, cls = flat.split((4 * reg_max, nc), 1)
    b, _, a = box.shape
    dist = box.view(b, 4, reg_max, a).transpose(2, 1).softmax(1)
    dist = F.conv2d(dist, dfl_weight).view(b, 4, a)
    lt, rb = dist.chunk(2, 1)
    x1y1, x2y2 = anchors - lt, anchors + rb
    return torch.cat(((x1y1 + x2y2) / 2, x2y2 - x1y1), 1) * stride, cls
