// The peer of the MCP round-trip bench: a TypeScript SDK stdio server with
// one trivial tool. Loaded with NODE_PATH pointing at an installed SDK.
// With BENCH_PEER_TOOLS naming a file that holds a tools/list result, it
// answers tools/list with that list instead (the daemon's own, so the two
// lists cost the client the same).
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
} else {
  const server = new McpServer({ name: 'bench-peer', version: '1.0.0' });
  server.registerTool('trivial', { description: 'Answers a fixed small JSON object.' }, async () => ({
    content: [{ type: 'text', text: JSON.stringify({ entries: [], total: 0 }) }],
  }));
  server.connect(new StdioServerTransport());
}
