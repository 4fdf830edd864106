// The peer of the MCP round-trip bench: a TypeScript SDK stdio server with
// one trivial tool. Loaded with NODE_PATH pointing at an installed SDK.
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');

const server = new McpServer({ name: 'bench-peer', version: '1.0.0' });
server.registerTool('trivial', { description: 'Answers a fixed small JSON object.' }, async () => ({
  content: [{ type: 'text', text: JSON.stringify({ entries: [], total: 0 }) }],
}));
server.connect(new StdioServerTransport());
