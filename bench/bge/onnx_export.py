#!/usr/bin/env python3
"""Exports torch_peer's BERT encoder, with the same safetensors weights, to
ONNX through torch.onnx.export, for the ONNX Runtime peer of bench_bge.

    python3 onnx_export.py <job.json> <model.onnx>

Only "weights" and "config" of the job are read. The graph takes int64
input_ids, token_type_ids and attention_mask of shape [batch, sequence]
(both axes free) and gives "cls": the unit-length first-token vectors.
"""
import json
import sys

import torch

from torch_peer import Bert, load_safetensors


class Encoder(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, input_ids, token_type_ids, attention_mask):
        return self.model.forward(input_ids, token_type_ids, attention_mask)


def main():
    job = json.load(open(sys.argv[1]))
    encoder = Encoder(Bert(load_safetensors(job["weights"]), job["config"]))
    ids = torch.full((2, 16), 1000, dtype=torch.long)
    axes = {0: "batch", 1: "sequence"}
    with torch.inference_mode():
        torch.onnx.export(
            encoder,
            (ids, torch.zeros_like(ids), torch.ones_like(ids)),
            sys.argv[2],
            input_names=["input_ids", "token_type_ids", "attention_mask"],
            output_names=["cls"],
            dynamic_axes={"input_ids": axes, "token_type_ids": axes, "attention_mask": axes, "cls": {0: "batch"}},
            opset_version=17,
            do_constant_folding=True,
        )
    print(f"exported with torch {torch.__version__}")


if __name__ == "__main__":
    main()
