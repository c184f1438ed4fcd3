# Generates tests/data/bridge/*.json: agent sessions in the Anthropic and Responses
# wire formats, shaped like captured traffic, with command outputs from tests/data/digest.
import json, pathlib
d = pathlib.Path("tests/data/digest")
rd = lambda n: (d / n).read_text(errors="replace")
status, make, pytest, gitlog, grep = rd("git_status.txt"), rd("make_gxx_error.txt"), rd("pytest_fail.txt"), rd("git_log.txt"), rd("grep_rn.txt")
src = "".join(f"{i:4}\tint step{i}(int x) {{ return x * {i} + 1; }}\n" for i in range(1, 120))
half = len(src) // 2
key = "sk-" + "Q7abc9XyZ2" * 4
env = f"HOME=/home/dev\nOPENAI_API_KEY={key}\nDATABASE_URL=postgres://app:hunter2pass@db.internal:5432/app\nPATH=/usr/bin\n"
sig = "EqQBCkYIBxgCKkB" + "x" * 120
anthropic = {
  "model": "claude-sonnet-4-5", "max_tokens": 32000, "stream": True,
  "thinking": {"type": "enabled", "budget_tokens": 10000},
  "system": [{"type": "text", "text": "You are a coding agent working in /repo.", "cache_control": {"type": "ephemeral"}}],
  "tools": [
    {"name": "Bash", "description": "Run a shell command.", "input_schema": {"type": "object", "properties": {"command": {"type": "string"}, "timeout": {"type": "number"}}, "required": ["command"]}},
    {"name": "Read", "description": "Read a file.", "input_schema": {"type": "object", "properties": {"file_path": {"type": "string"}}, "required": ["file_path"]}}],
  "messages": [
    {"role": "user", "content": [{"type": "text", "text": "The build fails, please fix it."}]},
    {"role": "assistant", "content": [
      {"type": "thinking", "thinking": "Start with the working tree state.", "signature": sig},
      {"type": "text", "text": "Checking the repository."},
      {"type": "tool_use", "id": "toolu_01", "name": "Bash", "input": {"command": "git status", "description": "Show working tree status"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_01", "content": status}]},
    {"role": "assistant", "content": [
      {"type": "redacted_thinking", "data": "EmwKAhgBEgy" + "r" * 80},
      {"type": "tool_use", "id": "toolu_02", "name": "Read", "input": {"file_path": "/repo/src/app.cpp"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_02", "content": [
      {"type": "text", "text": src[:half]}, {"type": "text", "text": src[half:]}]}]},
    {"role": "assistant", "content": [
      {"type": "thinking", "thinking": "Now build.", "signature": sig},
      {"type": "tool_use", "id": "toolu_03", "name": "Bash", "input": {"timeout": 120000, "command": "make"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_03", "is_error": True, "content": make}]},
    {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_04", "name": "Bash", "input": {"command": "env"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_04", "content": env}]},
    {"role": "user", "content": [
      {"type": "text", "text": "This is what I see:"},
      {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"}}]},
    {"role": "assistant", "content": [
      {"type": "thinking", "thinking": "Re-read the file.", "signature": sig},
      {"type": "tool_use", "id": "toolu_05", "name": "Read", "input": {"file_path": "/repo/src/app.cpp"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_05", "content": [
      {"type": "text", "text": src}, {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo"}}]}]},
    {"role": "assistant", "content": [
      {"type": "thinking", "thinking": "Build again.", "signature": sig},
      {"type": "tool_use", "id": "toolu_06", "name": "Bash", "input": {"command": "make"}}]},
    {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "toolu_06", "content": "build ok"},
      {"type": "text", "text": "Thanks. Now run the tests."}]},
  ]}
responses = {
  "model": "gpt-5-codex", "instructions": "You are a coding agent.", "store": False, "stream": True,
  "include": ["reasoning.encrypted_content"], "parallel_tool_calls": False,
  "reasoning": {"effort": "medium", "summary": "auto"},
  "tools": [
    {"type": "function", "name": "shell", "description": "Runs a shell command.", "strict": False,
     "parameters": {"type": "object", "properties": {"command": {"type": "array", "items": {"type": "string"}}, "workdir": {"type": "string"}}, "required": ["command"]}},
    {"type": "custom", "name": "apply_patch", "description": "Apply a patch.", "format": {"type": "grammar", "syntax": "lark", "definition": "start: patch"}}],
  "input": [
    {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "<permissions instructions>workspace-write</permissions instructions>"}]},
    {"role": "user", "content": [{"type": "input_text", "text": "Run the tests and fix what fails."}]},
    {"type": "reasoning", "id": "rs_01", "summary": [{"type": "summary_text", "text": "**Running the test suite**"}], "content": None, "encrypted_content": "gAAAAABo" + "e" * 200},
    {"type": "function_call", "id": "fc_01", "call_id": "call_01", "name": "shell", "arguments": "{\"command\":[\"bash\",\"-lc\",\"pytest -q\"],\"workdir\":\"/repo\"}"},
    {"type": "function_call_output", "call_id": "call_01", "output": pytest},
    {"type": "reasoning", "id": "rs_02", "summary": [], "encrypted_content": "gAAAAABo" + "f" * 200},
    {"type": "function_call", "id": "fc_02", "call_id": "call_02", "name": "shell", "arguments": "{\"command\":[\"bash\",\"-lc\",\"git log\"]}"},
    {"type": "function_call_output", "call_id": "call_02", "output": gitlog},
    {"type": "custom_tool_call", "id": "ctc_01", "call_id": "call_03", "name": "apply_patch", "input": "*** Begin Patch\n*** Update File: src/app.py\n@@\n-    return x\n+    return x + 1\n*** End Patch\n"},
    {"type": "custom_tool_call_output", "call_id": "call_03", "output": "Exit code: 0\nWall time: 0.1 seconds\nOutput:\nSuccess. Updated the following files:\nM src/app.py\n"},
    {"type": "function_call", "id": "fc_03", "call_id": "call_04", "name": "shell", "arguments": "{\"command\":[\"bash\",\"-lc\",\"env\"]}"},
    {"type": "function_call_output", "call_id": "call_04", "output": env},
    {"type": "function_call", "id": "fc_04", "call_id": "call_05", "name": "shell", "arguments": "{\"command\":[\"bash\",\"-lc\",\"pytest -q\"],\"workdir\":\"/repo\"}"},
    {"type": "function_call_output", "call_id": "call_05", "output": [{"type": "input_text", "text": "3 passed in 0.02s"}]},
    {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "All tests pass now."}]},
    {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "Commit it."}]},
    {"type": "reasoning", "id": "rs_03", "summary": [{"type": "summary_text", "text": "**Committing**"}], "encrypted_content": "gAAAAABo" + "g" * 200},
    {"type": "function_call", "id": "fc_05", "call_id": "call_06", "name": "shell", "arguments": "{\"command\":[\"bash\",\"-lc\",\"git commit -am fix\"]}"},
    {"type": "function_call_output", "call_id": "call_06", "output": "[main 1a2b3c4] fix\n 1 file changed, 1 insertion(+), 1 deletion(-)\n"},
  ]}
out = pathlib.Path("tests/data/bridge")
(out / "anthropic_session.json").write_text(json.dumps(anthropic, indent=1) + "\n")
(out / "responses_session.json").write_text(json.dumps(responses, indent=1) + "\n")
