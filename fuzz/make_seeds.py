#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/seed-*.

The seeds are cases of the unit tests (tests/**), a few per target: enough for the fuzzer to
find its way into every branch quickly, small enough to replay in make test. Run it again
after changing a seed; inputs that the fuzzer found (crash-*, and any other name) are kept.
Stream targets take a framed input (fuzz/fuzz_target.hpp, Framed): a header byte (size count
in the low 4 bits, flags in the high 4), the piece sizes, then the stream.
"""
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def framed(stream, sizes=(), flags=0):
    if isinstance(stream, str):
        stream = stream.encode()
    assert len(sizes) < 16 and flags < 16
    return bytes([(flags << 4) | len(sizes)]) + bytes(sizes) + stream


# The stream line of a provider that once ended the process: an error value nested 70,000
# levels deep (140 KB).
DEEP_ERROR = '{"error":' + "[" * 70_000 + "]" * 70_000 + "}"


def chat_with_arguments(arguments):
    """A chat body whose assistant message calls a tool with `arguments` (a JSON string)."""
    quoted = arguments.replace("\\", "\\\\").replace('"', '\\"')
    return (
        '{"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",'
        '"function":{"name":"f","arguments":"' + quoted + '"}}]},{"role":"tool","tool_call_id":"c1","content":"ok"}]}'
    )


SETTINGS_REQUIRED = (
    '"setup_complete":true,"server_port":9000,"ollama_url":"o","lmstudio_url":"l",'
    '"launch":{"open_app":true,"open_browser":false,"remember_last":true},"last_interface":"app",'
    '"exit":{"confirm_if_busy":true,"stop_providers":false},"locale":"tr",'
    '"model_defaults":{"context_length":4096,"temperature":0.5,"gpu_offload":"off","ttl_seconds":60,'
    '"keep_alive_seconds":-1}'
)

SETTINGS_FULL = (
    '{\n  "setup_complete": false,\n  "server_port": 8787,\n  "ollama_url": "http://127.0.0.1:11434",\n'
    '  "lmstudio_url": "http://127.0.0.1:1234",\n  "lmstudio_token": null,\n'
    '  "launch": {"open_app": true, "open_browser": false, "remember_last": true},\n'
    '  "last_interface": "app",\n  "exit": {"confirm_if_busy": true, "stop_providers": false},\n'
    '  "locale": "en",\n  "model_defaults": {"context_length": 8192, "temperature": 0.7, "gpu_offload": "max",'
    ' "ttl_seconds": 3600, "keep_alive_seconds": 300, "flash_attention": false},\n'
    '  "model_overrides": {"ollama:llama3": {"context_length": 8192, "temperature": 0.7, "top_p": 0.9,'
    ' "repeat_penalty": 1.1, "num_gpu": 99, "gpu_offload": "max", "use_ttl": true, "ttl_seconds": 60,'
    ' "keep_alive_seconds": 300, "flash_attention": false, "offload_kv_cache_to_gpu": true}},\n'
    '  "ollama_enabled": true,\n  "lmstudio_enabled": true,\n  "theme": "system",\n'
    '  "bridge": {"default_provider": "ollama", "model_provider_map": {"qwen3": "lmstudio"}},\n'
    '  "custom_providers": [{"id": "a", "name": "A", "url": "u", "enabled": true},'
    ' ["b", "B", "v", "", false],'
    ' {"id": "c", "name": "C", "url": "w", "token": null, "enabled": true, "api_type": {"as_is": null}}],\n'
    '  "window_width": 1600.0,\n  "window_height": 1000.0,\n  "window_maximized": false,\n'
    '  "public_hostname": "lumivane.localhost",\n  "tls_enabled": false,\n  "serve_on_lan": false,\n'
    '  "public_port": 443,\n  "api_token": "",\n  "usage_data_enabled": true\n}'
)

OLLAMA_SHOW = (
    '{"modelfile":"FROM x","parameters":"num_ctx 4096\\nstop \\"<|im_end|>\\"","template":"{{ .Prompt }}",'
    '"details":{"parent_model":"","format":"gguf","family":"llama","families":["llama","clip"],'
    '"parameter_size":"8B","quantization_level":"Q4_0"},'
    '"model_info":{"llama.context_length":8192,"general.architecture":"llama","x":[1.5,null,{"y":true}]}}'
)

LM_LOADED = (
    '{"models":[{"id":"qwen3","key":"qwen3-8b","instance_id":"qwen3:1","state":"loaded","queue":0,'
    '"processing":false,"prompt_tokens":12,"completion_tokens":34,"tokens_per_second":21.5,'
    '"load_config":{"context_length":4096,"flash_attention":true},"loaded_instances":[{"id":"a"}]}]}'
)

LOAD_REQUEST = (
    '{"provider":"ollama","model":"llama3:8b","context_length":8192,"temperature":0.7,"top_p":0.9,'
    '"repeat_penalty":1.1,"num_gpu":-1,"gpu_offload":"max","use_ttl":true,"ttl_seconds":600,'
    '"keep_alive_seconds":-1,"flash_attention":false,"offload_kv_cache_to_gpu":true}'
)

SEEDS = {
    "json_text": {
        "settings-full": SETTINGS_FULL,
        "settings-required": "{" + SETTINGS_REQUIRED + ',"unknown":[1,2]}',
        "settings-array-form": '[false,8787,"o","l",null,[true,false,true],"app",[true,false],"en",'
        '[8192,0.7,"max",3600,300]]',
        "settings-trailing": "{" + SETTINGS_REQUIRED + "} trailing",
        "settings-duplicate": "{" + SETTINGS_REQUIRED + ',"locale":"en"}',
        "settings-bad-variant": "{" + SETTINGS_REQUIRED
        + ',"custom_providers":[{"id":"a","name":"A","url":"u","enabled":true,"api_type":"OpenAI"}]}',
        "settings-fraction": "{" + SETTINGS_REQUIRED
        + ',"model_overrides":{"ollama:llama3":{"context_length":8192.5}}}',
        "ollama-show": OLLAMA_SHOW,
        "lmstudio-loaded": LM_LOADED,
        "escapes": '{"a":"\\u00e9\\n\\ud83d\\ude00","b":[1e5,-0,1.5e-3,18446744073709551615,-9223372036854775808]}',
        "not-utf8": b'\xff\xfe',
    },
    "json_body": {
        "settings": "application/json\n" + SETTINGS_FULL,
        "settings-required": "application/json; charset=utf-8\n{" + SETTINGS_REQUIRED + "}",
        "load-request": "application/vnd.api+json\n" + LOAD_REQUEST,
        "wrong-type": "text/plain\n" + LOAD_REQUEST,
        "syntax": "APPLICATION/JSON\n{\"provider\":\"ollama\",",
        "data-error": 'application/json\n{"provider":"ollama","model":7}',
    },
    "json_argument": {
        "settings": '{"settings":' + SETTINGS_FULL + ',"request":' + LOAD_REQUEST + "}",
        "missing": "{}",
        "array-forms": '{"settings":{"setup_complete":true},"request":["ollama","m",null,0.5]}',
        "long-array": '{"request":["a","b",1,1,1,1,1,"x",true,1,1,true,true,"extra"]}',
    },
    "query": {
        "capabilities": "provider=lm+studio&model=a%2Fb%3Ac&unknown=1&unknown=2",
        "missing": "provider=ollama",
        "duplicate": "provider=a&model=b&model=c",
        "page": "q=hello%20world&cursor=&sort=size&&=x&q",
        "percent": "q=%zz%4&model=%C3%A9&provider=%00",
    },
    "search_query": {
        "browse": "",
        "full": "q=llama+3&provider=huggingface&format=gguf&task=text-generation&sort=newest&offset=20&limit=50",
        "bounds": "limit=0&offset=18446744073709551615",
        "overflow": "limit=18446744073709551616&offset=-1",
        "duplicate": "q=a&q=b&sort=size",
        "percent": "q=%E2%82%AC%zz&provider=%00ollama",
    },
    "link_header": {
        "next": '<https://huggingface.co/api/models?cursor=abc&limit=50>; rel="next"',
        "two": '<https://huggingface.co/api/models?p=0>; rel="prev", <https://huggingface.co/api/models?p=2>; rel=next',
        "foreign": '<https://huggingface.co.evil.example/api/models>; rel="next"',
        "userinfo": '<https://huggingface.co@evil.example/api/models>; rel="next"',
        "brackets": '<<<>>>; rel=next',
        "unicode": "\u00a0<https://huggingface.co/x>\u3000; rel=next, \xff",
    },
    "details_query": {
        "huggingface": "source=huggingface&id=hf%3Aowner%2Fmodel&siblings=%20a%20,%20,b,",
        "ollama": "id=ollama:llama3&source=ollama&unknown=1",
        "missing": "source=huggingface",
        "duplicate": "source=a&id=b&siblings=c&siblings=d",
        "blanks": "source=x&id=&siblings=%E3%80%80a%C2%A0,%E2%80%A8,,b%09",
    },
    "ollama_readme": {
        "page": '<html><textarea class="md" id="editor" rows="3">\n# Llama &amp;lt; 3\n'
        '![x](/assets/a.png) ![y]( /assets/b.png) <img src=&quot;/public/c.png&quot;> &#39;q&#39; &gt;'
        "</textarea></html>",
        "no-readme": '<textarea id="editor">  No README \n</textarea>',
        "unclosed": '<div id="editor">text',
        "no-area": "<html><body>Not Found</body></html>",
    },
    "sse_stamp": {
        "stream": framed(
            'data: {"id":"up","created":9,"model":"prov","choices":[]}\n\n'
            'data: {"choices":[{"delta":{"content":"a"}}]}\n\n'
            ": keep-alive\nevent: message\nid: 7\n"
            'data: {"error":{"message":"boom"},"model":"prov/x"}\n\n'
            "data: [DONE]\n\n"
        ),
        "cut-pieces": framed(
            'data: {"choices":[{"delta":{"content":"hi"},"index":0}]}\r\n\r\n'
            'data:    { "b" : 1 , "a" : [ 1.5 , true ] }  \t\n'
            "data: \u00a0{}\n"
            'data: {"x":"\\u00e9\\n"}\ndata: {"a":1} {"b":2}\ndata: {"unterminated":',
            sizes=(0, 6, 30, 2),
        ),
        "long-line-failed": framed(
            'data: {"a":"' + "x" * 300 + '"}\ndata: {"b":2}\n', sizes=(9, 200), flags=(4 << 1) | 1
        ),
        "not-utf8": framed(b'data: {"a":"\xff"}\ndata: {"b":"\xe2\x82"}\n', sizes=(3,)),
        "deep-error": framed("data: " + DEEP_ERROR + "\n\ndata: [DONE]\n\n"),
    },
    "request_translation": {
        "chat": '{"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],'
        '"temperature":0.7,"top_p":1e0,"seed":12345678901234567890123,"presence_penalty":-0,"max_tokens":1E2,'
        '"stop":"x","response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"}}},'
        '"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"stream":true}',
        "tool-call": chat_with_arguments('{"city":"Oslo","days":[1,2.50,-0]}'),
        "deep-arguments": chat_with_arguments("[" * 100_000 + "]" * 100_000),
        "open-arguments": chat_with_arguments("[" * 100_000),
        "deep-error-arguments": chat_with_arguments(DEEP_ERROR),
    },
    "event_scan": {
        "provider-stream": "\n".join([
            '{"id":"c1","object":"chat.completion.chunk","created":1734000000,"model":"q","choices":[{"index":0,'
            '"delta":{"role":"assistant","content":" w\\u00e9\\n"},"logprobs":null,"finish_reason":null}]}',
            '{ "choices" : [ { "delta" : { "reasoning_content" : "t\\"}" } } ] , "id" : "x" }',
            '{"choices":[{"delta":{"tool_calls":[{"index":0,"id":"k","function":{"name":"f","arguments":"{}"}}]}}]}',
            '{"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}}',
            '[DONE]',
        ]),
        "edges": "\n".join([
            '{"a":1,"a":2}', '{"\\u0061":1}', '{"n":[-0,1.50,1e2,18446744073709551616]}',
            '{"s":"\\ud83d\\ude00\\/"}', '{"a":"\\ud83d"}', '{"a":1', '{"error":{"message":"x"}}',
            '{"model":{"model":"x"},"id":{"id":1}}',
        ]),
        "deep": "[" * 129 + "]" * 129 + "\n" + "{\"a\":" * 128 + "1" + "}" * 128,
    },
    "sse_accum": {
        "deep-error": framed("data: " + DEEP_ERROR + "\n\ndata: [DONE]\n\n"),
        "answer": framed(
            'data: {"id":"chatcmpl-x","created":1700000001,"choices":[{"index":0,"delta":{"role":"assistant",'
            '"content":"Hel"}}]}\n\n'
            'data: {"id":"other","created":5,"choices":[{"index":0,"delta":{"content":"lo"}}]}\n\n'
            'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n'
            'data: {"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":1,"total_tokens":12,"x":[1]}}\n\n'
            "data: [DONE]\n\n",
            sizes=(40, 3),
        ),
        "reasoning": framed(
            'data: {"choices":[{"delta":{"role":"assistant"}}]}\n'
            'data: {"choices":[{"delta":{"reasoning_content":"Let me think."}}]}\n'
            'data: {"choices":[{"delta":{"reasoning":"R","reasoning_content":"RC","content":"C"}}]}\n'
            'data: {"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":5.0}}\n'
            'data: {"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":-1}}\n',
            flags=1,
        ),
        "tool-calls": framed(
            'data: {"choices":[{"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1",'
            '"type":"function","function":{"name":"get_weather","arguments":"{\\"city\\":"}}]}}]}\r\n'
            'data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"",'
            '"arguments":"\\"Oslo\\"}"}}]}}]}\r\n'
            'data: {"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","type":"","function":{"name":"f"}}]}}]}\n'
            'data: {"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"arguments":"a"}},'
            '{"index":"1","function":{"arguments":"b"}},{"index":99999999999,"id":"huge"}]}}]}\n'
            'data: {"id":7,"created":1.5}\ndata: {"id":"","created":18446744073709551615}\n'
            'data: {"id":"late","created":-3}\n',
            sizes=(100,),
        ),
    },
    "ollama_pull": {
        "success": framed(
            '{"status":"pulling manifest"}\n{"status":"pulling a","total":1000,"completed":250}\r\n\n'
            '{"status":"verifying","total":1000,"completed":1500}\n{"status":"success"}',
            sizes=(7, 40),
        ),
        "skipped": framed(
            'not json\n{"status":"a"}{"status":"b"}\n[1,2\n42\nnull\n{"total":-1}\n{"total":1.5}\n'
            '{"status":"' + "x" * 80 + '"}\n{"status":"pulling \u20ac","completed":3}\n{"status":"Success"}\n',
            sizes=(1, 2, 3),
            flags=1,
        ),
        "error": framed('{"status":"success"}\n{"error":"disk full"}\n{"status":"later"}\n', sizes=(5,)),
    },
    "ollama_ndjson": {
        "answer": framed(
            '{"model":"llama3","message":{"role":"assistant","content":"Hel"},"done":false,'
            '"created_at":"2024-01-01T00:00:00Z"}\n'
            '{"message":{"role":"assistant","content":"lo"},"done":false,"created_at":"2024-01-01T00:00:01.5Z"}\n'
            '{"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop",'
            '"prompt_eval_count":5,"eval_count":2,"eval_duration":100000000}\n',
            sizes=(10, 50),
        ),
        "nothing": framed(
            '\n   \t\r\nnot json\n{"message":{"content":"x"\n{"message":{"content":5,"thinking":null,'
            '"tool_calls":[]}}\n{"message":"text"}\n{"error":"model crashed"}\n{"done":"true",'
            '"done_reason":"length"}\n{"prompt_eval_completed":-1,"prompt_eval_total":4}\n'
            '{"prompt_eval_completed":3,"prompt_eval_total":0}\n{"model_load_completed":1.5,"model_load_total":4}',
            flags=1,
        ),
        "tools": framed(
            '{"message":{"thinking":"hm","content":"ok","tool_calls":[{"id":"c1","function":{"name":"f",'
            '"arguments":{}}}]},"done":false}\n'
            '{"message":{"content":"","tool_calls":[{"function":{"name":"a","arguments":{"b":1,"a":2}}},'
            '{"id":"given","function":{"name":"b","arguments":"raw {"}}]}}\n'
            '{"message":{"tool_calls":[{"id":7,"function":{"name":"c"}},"not an object",'
            '{"id":null,"function":"f"}]}}\n'
            '{"message":{"content":"a\\"b\\\\c\\nd\\u0001 \\u00e9"}}\n{"done":true,"done_reason":"length"}\n',
            sizes=(0, 200),
        ),
    },
    "lmstudio_sse": {
        "answer": framed(
            'event: prompt_processing.progress\ndata: {"type":"prompt_processing.progress","progress":0.5}\n\n'
            'event: message.delta\ndata: {"type":"message.delta","content":"Hi"}\n\n'
            'data: {"type":"chat.end","result":{"response_id":"resp_9","output":[{"type":"message",'
            '"content":"ignored: text already streamed"}],"stats":{"input_tokens":3,"total_output_tokens":1,'
            '"tokens_per_second":12}}}\n\n',
            sizes=(20, 7),
        ),
        "by-event-name": framed(
            'event: reasoning.delta\r\ndata: {"content":"a"}\r\n\r\ndata: {"content":"b"}\r\n'
            'event: message.delta\ndata: {"type":"message.delta","content":"c"}\ndata: {"type":7,"content":"r"}\n'
            'data: {"type":"model_load.progress","progress":1}\ndata: {"type":"prompt_processing.end"}\n'
            'data: {"type":"chat.end","result":{"output":[{"type":"message","content":"m"},'
            '{"type":"reasoning","content":"t"}]}}\n',
            flags=1,
        ),
        "nothing": framed(
            'data: {"type":"message.delta","content":"x"\ndata:{"type":"message.delta","content":"x"}\n'
            ' data: {"type":"message.delta","content":"x"}\n: keep-alive comment\n'
            'data: {"type":"message.delta","content":7}\ndata: {"type":"Message.Delta","content":"x"}\n'
            'data: {"type":"error","error":{"message":"model crashed"}}\ndata: [1,2]\ndata: "message.delta"\n'
            'data: {"type":"prompt_processing.progress","progress":"90"}',
            sizes=(1,),
        ),
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = ROOT / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("seed-*"):
            old.unlink()
        for name, data in seeds.items():
            if isinstance(data, str):
                data = data.encode()
            (folder / f"seed-{name}").write_bytes(data)
    print(f"wrote the seeds of {len(SEEDS)} targets under {os.path.relpath(ROOT)}")


if __name__ == "__main__":
    main()
