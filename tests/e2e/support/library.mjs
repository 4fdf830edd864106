// A small citation library as the outside writers leave it: entry files and
// an OCR block file.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export function entryToml({ key, title, doi, year = 2020 }) {
  return `schema_version = 1
key = "${key}"
audit_status = "verified"
created_at = "2024-05-01T09:30:00Z"
updated_at = "2024-05-01T09:30:00Z"
citekey_algorithm_version = 2

[metadata]
type = "article"
title = "${title}"
authors = ["Smith, Jane"]
year = ${year}
journal = "Journal of Soil Science"
doi = "${doi}"

[pdf]
present = false

[provenance]
discovered_by = "agent"
discovered_at = "2024-05-01T09:30:00Z"
source_of_truth = "crossref"

[zotero]
sync_enabled = false
item_key = ""
`;
}

export const entries = [
  { key: 'smith-2020-gra', title: 'Graph methods for soil moisture retention', doi: '10.1000/xyz123' },
  { key: 'smith-2021-boi', title: 'Boiling points of water under pressure', doi: '10.1000/boil42', year: 2021 },
];

export function writeLibrary(library) {
  mkdirSync(path.join(library, 'entries'), { recursive: true });
  mkdirSync(path.join(library, 'ocr'), { recursive: true });
  for (const e of entries) writeFileSync(path.join(library, 'entries', `${e.key}.toml`), entryToml(e));
  writeFileSync(
    path.join(library, 'ocr', 'smith-2020-gra.jsonl'),
    [
      // The first line is the writer's header; readers skip it.
      { source: 'ocr-writer', version: 1 },
      { page: 0, blocks: [{ kind: 'text', text: 'Soil holds water.' }, { kind: 'figure', caption: 'Fig. 1' }] },
      { page: 1, blocks: [{ kind: 'equation', tex: 'x^2' }] },
    ]
      .map((l) => JSON.stringify(l))
      .join('\n') + '\n',
  );
}
