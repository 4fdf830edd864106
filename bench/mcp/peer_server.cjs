// The peer of the MCP round-trip bench: a TypeScript SDK stdio server with
// one trivial tool. Loaded with NODE_PATH pointing at an installed SDK.
// With BENCH_PEER_TOOLS naming a file that holds a tools/list result, it
// answers tools/list with that list instead (the daemon's own, so the two
// lists cost the client the same). With BENCH_PEER_LIBRARY naming a
// citation library, its one tool lists that library's entries the way
// velmora_library_list does with limit 0: a status of each of its four
// folders, then a listing of entries/ (the system calls of the daemon's),
// and answers the empty list.
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const listFile = process.env.BENCH_PEER_TOOLS;
if (listFile) {
  const list = JSON.parse(require('node:fs').readFileSync(listFile, 'utf8'));
  const server = new Server({ name: 'bench-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => list);
  server.connect(new StdioServerTransport());
} else if (process.env.BENCH_PEER_LIBRARY) {
  const fs = require('node:fs');
  const path = require('node:path');
  const library = process.env.BENCH_PEER_LIBRARY;
  const folders = ['entries', 'pdfs', 'supplements', 'embeddings'].map((f) => path.join(library, f));
  const server = new McpServer({ name: 'bench-peer', version: '1.0.0' });
  server.registerTool('library_list', { description: 'Lists the library, as velmora_library_list with limit 0.' }, async () => {
    for (const f of folders) fs.statSync(f);
    const keys = fs.readdirSync(folders[0]).filter((n) => n.endsWith('.toml')).map((n) => n.slice(0, -5));
    return { content: [{ type: 'text', text: JSON.stringify(keys.slice(0, 0)) }] };
  });
  server.connect(new StdioServerTransport());
} else {
  const server = new McpServer({ name: 'bench-peer', version: '1.0.0' });
  server.registerTool('trivial', { description: 'Answers a fixed small JSON object.' }, async () => ({
    content: [{ type: 'text', text: JSON.stringify({ entries: [], total: 0 }) }],
  }));
  server.connect(new StdioServerTransport());
}
