// A Rust code index as the outside indexer lays it out for one Cargo
// workspace root: <home>/.velmora/rust/<16 hex>/store.sqlite (an evidence
// graph of code nodes) and workspace_id.txt. The 16 hex characters are the
// first 8 bytes of BLAKE3 over the canonical root path.
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { blake3 } from '@noble/hashes/blake3.js';

export function codeIndexDir(home, workspaceRoot) {
  const digest = blake3(new TextEncoder().encode(realpathSync(workspaceRoot)));
  return path.join(home, '.velmora', 'rust', Buffer.from(digest.slice(0, 8)).toString('hex'));
}

const sql = (s) => `'${String(s).replaceAll("'", "''")}'`;

// Writes the index; `nodes` are { id, kind, attrs }, `edges` { id, kind,
// source, targets }. The reader adds the indexes and triggers it finds
// missing.
export function writeCodeIndex(home, workspaceRoot, workspaceId, nodes, edges = []) {
  const dir = codeIndexDir(home, workspaceRoot);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'workspace_id.txt'), `${workspaceId}\n`);
  const principal = '01HZZZZZZZZZZZZZZZZZZZZZZZ';
  const statements = [
    `CREATE TABLE nodes (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, kind TEXT NOT NULL,
       schema_version TEXT NOT NULL, attrs TEXT NOT NULL, i18n TEXT NOT NULL DEFAULT '{}',
       content_hash TEXT NOT NULL, created_at INTEGER NOT NULL, created_by TEXT NOT NULL);`,
    `CREATE TABLE edges (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, kind TEXT NOT NULL,
       schema_version TEXT NOT NULL, source TEXT NOT NULL, attrs TEXT NOT NULL,
       content_hash TEXT NOT NULL, created_at INTEGER NOT NULL, created_by TEXT NOT NULL);`,
    `CREATE TABLE edge_targets (edge_id TEXT NOT NULL, target_id TEXT NOT NULL, target_index INTEGER NOT NULL,
       PRIMARY KEY (edge_id, target_index));`,
  ];
  for (const n of nodes) {
    const attrs = JSON.stringify(n.attrs);
    const hash = Buffer.from(blake3(new TextEncoder().encode(attrs))).toString('hex');
    statements.push(
      `INSERT INTO nodes VALUES (${sql(n.id)}, ${sql(workspaceId)}, ${sql(n.kind)}, '1.0', ${sql(attrs)}, '{}', ${sql(hash)}, 1700000000, ${sql(principal)});`,
    );
  }
  for (const e of edges) {
    const hash = Buffer.from(blake3(new TextEncoder().encode(e.id))).toString('hex');
    statements.push(
      `INSERT INTO edges VALUES (${sql(e.id)}, ${sql(workspaceId)}, ${sql(e.kind)}, '1.0', ${sql(e.source)}, '{}', ${sql(hash)}, 1700000000, ${sql(principal)});`,
    );
    e.targets.forEach((t, i) => statements.push(`INSERT INTO edge_targets VALUES (${sql(e.id)}, ${sql(t)}, ${i});`));
  }
  execFileSync('sqlite3', [path.join(dir, 'store.sqlite')], { input: statements.join('\n') });
  return dir;
}
