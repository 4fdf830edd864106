#!/usr/bin/env python3
"""PyTorch peer of bench_bge: the same BERT encoder, in plain PyTorch
operations, on the same safetensors weights and token ids.

    python3 torch_peer.py <job.json> <result.json>

job.json: {"weights": path, "config": {...BERT sizes...}, "threads": n,
           "min_seconds": s, "cases": [{"name", "ids": [[...], ...]}]}
result.json: {"torch": version, "cases": [{"name", "seconds_per_batch",
              "iterations", "cls": [[...], ...]}]}
Each case's "cls" holds the unit-length first-token vectors.
"""
import json
import math
import mmap
import struct
import sys
import time

import torch
import torch.nn.functional as F


def load_safetensors(path):
    f = open(path, "rb")
    buf = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    (n,) = struct.unpack("<Q", buf[:8])
    header = json.loads(buf[8 : 8 + n])
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        if info["dtype"] != "F32":
            raise ValueError(f"{name}: only F32 is supported")
        begin, end = info["data_offsets"]
        data = bytearray(buf[8 + n + begin : 8 + n + end])
        tensors[name] = torch.frombuffer(data, dtype=torch.float32).reshape(info["shape"])
    return tensors


class Bert:
    def __init__(self, w, cfg):
        self.w = w
        self.h = cfg["hidden_size"]
        self.heads = cfg["num_attention_heads"]
        self.layers = cfg["num_hidden_layers"]
        self.eps = cfg.get("layer_norm_eps", 1e-12)

    def norm(self, x, name):
        return F.layer_norm(x, (self.h,), self.w[name + ".weight"], self.w[name + ".bias"], self.eps)

    def lin(self, x, name):
        return F.linear(x, self.w[name + ".weight"], self.w[name + ".bias"])

    def forward(self, ids, types, mask):
        w, B, L = self.w, ids.shape[0], ids.shape[1]
        d = self.h // self.heads
        x = (
            w["embeddings.word_embeddings.weight"][ids]
            + w["embeddings.position_embeddings.weight"][:L].unsqueeze(0)
            + w["embeddings.token_type_embeddings.weight"][types]
        )
        x = self.norm(x, "embeddings.LayerNorm")
        ext = (1.0 - mask[:, None, None, :].to(x.dtype)) * torch.finfo(x.dtype).min
        for l in range(self.layers):
            p = f"encoder.layer.{l}."

            def split(t):
                return t.view(B, L, self.heads, d).transpose(1, 2)

            q = split(self.lin(x, p + "attention.self.query"))
            k = split(self.lin(x, p + "attention.self.key"))
            v = split(self.lin(x, p + "attention.self.value"))
            scores = q @ k.transpose(-1, -2) / math.sqrt(d) + ext
            ctx = (scores.softmax(-1) @ v).transpose(1, 2).reshape(B, L, self.h)
            x = self.norm(self.lin(ctx, p + "attention.output.dense") + x, p + "attention.output.LayerNorm")
            inter = F.gelu(self.lin(x, p + "intermediate.dense"))
            x = self.norm(self.lin(inter, p + "output.dense") + x, p + "output.LayerNorm")
        return F.normalize(x[:, 0], dim=-1)


def main():
    job = json.load(open(sys.argv[1]))
    torch.set_num_threads(job["threads"])
    model = Bert(load_safetensors(job["weights"]), job["config"])
    out = {"torch": torch.__version__, "cases": []}
    with torch.inference_mode():
        for case in job["cases"]:
            ids = torch.tensor(case["ids"], dtype=torch.long)
            types = torch.zeros_like(ids)
            mask = torch.ones_like(ids)
            cls = model.forward(ids, types, mask)  # warm-up
            iterations, start = 0, time.perf_counter()
            while True:
                model.forward(ids, types, mask)
                iterations += 1
                elapsed = time.perf_counter() - start
                if elapsed >= job["min_seconds"]:
                    break
            out["cases"].append(
                {
                    "name": case["name"],
                    "seconds_per_batch": elapsed / iterations,
                    "iterations": iterations,
                    "cls": cls.tolist(),
                }
            )
    json.dump(out, open(sys.argv[2], "w"))


if __name__ == "__main__":
    main()
