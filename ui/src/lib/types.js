// The server's records as the dashboard reads them: JSON keys in snake case, every key written
// (an absent optional value is null). Types only; import them where they are used:
//   /** @type {import('$lib/types.js').StatusSnapshot | null} */

/**
 * @typedef {object} LaunchSettings
 * @property {boolean} open_app
 * @property {boolean} open_browser
 * @property {boolean} remember_last
 */

/**
 * @typedef {object} ExitSettings
 * @property {boolean} confirm_if_busy
 * @property {boolean} stop_providers
 */

/**
 * @typedef {object} ModelDefaults
 * @property {number} context_length
 * @property {number} temperature
 * @property {string} gpu_offload  "max", "off" or a fraction such as "0.45"
 * @property {number} ttl_seconds
 * @property {number} keep_alive_seconds
 * @property {boolean} flash_attention
 */

/**
 * One model's saved load settings, under the model record's id in `model_overrides`.
 * @typedef {object} ModelOverride
 * @property {number} [context_length]
 * @property {number} [temperature]
 * @property {number} [top_p]
 * @property {number} [repeat_penalty]
 * @property {number | null} [num_gpu]
 * @property {string} [gpu_offload]
 * @property {boolean} [use_ttl]
 * @property {number} [ttl_seconds]
 * @property {number} [keep_alive_seconds]
 * @property {boolean} [flash_attention]
 * @property {boolean} [offload_kv_cache_to_gpu]
 */

/** @typedef {'auto' | 'ollama' | 'openai' | 'as_is'} CustomApiType */

/**
 * @typedef {object} CustomProvider
 * @property {string} id
 * @property {string} name
 * @property {string} url
 * @property {string | null} token
 * @property {boolean} enabled
 * @property {CustomApiType} [api_type]  "auto" when absent
 */

/**
 * The settings record (GET and PUT /api/settings). `bridge` is the gateway's routing record,
 * carried unchanged by the dashboard.
 * @typedef {object} Settings
 * @property {boolean} setup_complete
 * @property {number} server_port
 * @property {string} ollama_url
 * @property {string} lmstudio_url
 * @property {string | null} lmstudio_token
 * @property {LaunchSettings} launch
 * @property {string} last_interface
 * @property {ExitSettings} exit
 * @property {string} locale
 * @property {ModelDefaults} model_defaults
 * @property {Record<string, ModelOverride>} model_overrides
 * @property {boolean} ollama_enabled
 * @property {boolean} lmstudio_enabled
 * @property {'system' | 'dark' | 'light'} theme
 * @property {{ default_provider?: string, model_provider_map?: Record<string, string> }} bridge
 * @property {CustomProvider[]} custom_providers
 * @property {number} window_width
 * @property {number} window_height
 * @property {boolean} window_maximized
 * @property {string} public_hostname
 * @property {boolean} tls_enabled
 * @property {boolean} serve_on_lan
 * @property {number} public_port
 * @property {string} api_token
 * @property {boolean} usage_data_enabled
 */

/**
 * @typedef {object} ProviderStatus
 * @property {boolean} connected
 * @property {string | null} error
 * @property {number} model_count
 * @property {number} loaded_count
 * @property {string | null} version
 * @property {boolean} enabled
 * @property {string | null} backend  for a custom provider: the kind of API it speaks
 */

/**
 * @typedef {object} ModelActiveRequest
 * @property {string} id
 * @property {string} phase
 * @property {number} progress_percent
 * @property {number} completion_tokens
 * @property {number} tokens_per_sec
 */

/**
 * One model of one provider. `id` is the provider label, ":" and the model name.
 * @typedef {object} ModelRecord
 * @property {string} id
 * @property {string} name
 * @property {string} provider  "ollama", "lmstudio" or a custom provider's id
 * @property {boolean} loaded
 * @property {boolean} loading
 * @property {number | null} load_percent
 * @property {number | null} size_bytes
 * @property {number | null} vram_bytes
 * @property {number | null} context_length
 * @property {string | null} expires_at
 * @property {string | null} instance_id
 * @property {boolean} processing
 * @property {number} queue_count
 * @property {number} prompt_tokens
 * @property {number} completion_tokens
 * @property {number} tokens_per_sec
 * @property {string} phase  empty when idle
 * @property {string | null} format
 * @property {string | null} quantization
 * @property {string | null} parameter_size
 * @property {string | null} family
 * @property {unknown} load_config  any JSON value, or null
 * @property {ModelActiveRequest[]} active_requests
 */

/**
 * @typedef {object} ActivitySnapshot
 * @property {boolean} any_processing
 * @property {boolean} any_loading
 * @property {number} total_queue
 * @property {number} total_prompt_tokens
 * @property {number} total_completion_tokens
 */

/**
 * The live status (GET /api/status and the live channel).
 * @typedef {object} StatusSnapshot
 * @property {ProviderStatus} ollama
 * @property {ProviderStatus} lmstudio
 * @property {ModelRecord[]} models
 * @property {ActivitySnapshot} activity
 * @property {string} updated_at
 * @property {Record<string, ProviderStatus>} custom
 */

/**
 * @typedef {object} ProviderScan
 * @property {number} total
 * @property {number} done
 * @property {string[]} pending
 * @property {boolean} finished
 */

/**
 * A download job, as last received.
 * @typedef {object} PullJob
 * @property {string} job_id
 * @property {string} provider
 * @property {string} model
 * @property {'pending' | 'downloading' | 'verifying' | 'completed' | 'error' | 'failed' | string} status
 * @property {number | null} total_bytes
 * @property {number | null} downloaded_bytes
 * @property {number} percent
 * @property {string} message
 * @property {string | null} error
 * @property {string} updated_at
 */

/**
 * The addresses the server is reached under (GET /api/network).
 * @typedef {object} NetworkInfo
 * @property {string} local_base_url
 * @property {string} bridge_url
 * @property {string} loopback_bridge_url
 * @property {string | null} lan_base_url
 * @property {string | null} lan_bridge_url
 * @property {boolean} tls_enabled
 * @property {boolean} tls_available
 * @property {number} effective_port
 * @property {boolean} serve_on_lan
 * @property {string} public_hostname
 * @property {boolean} requires_auth
 */

/**
 * A piece of a streamed chat answer, sent on the live channel.
 * @typedef {object} GenerationEvent
 * @property {'generation'} kind
 * @property {string} model
 * @property {string} delta
 * @property {string} provider
 * @property {string} phase
 * @property {number} completion_tokens
 */

/**
 * What the server knows of a model's abilities and parameters (GET /api/models/capabilities).
 * @typedef {object} ModelCapabilities
 * @property {string[]} features  sorted words such as "reasoning", "tools", "vision"
 * @property {Record<string, unknown>} options  the provider's load parameters
 * @property {Record<string, unknown>} metadata  format, quantization, family, template, ...
 */

/**
 * One downloadable file or tag of a model.
 * @typedef {object} QuantVariant
 * @property {string} filename
 * @property {string | null} quant
 * @property {number | null} [size_bytes]
 * @property {string | null} format
 * @property {string | null} [repo_id]
 */

/**
 * A result of the registry search; the fields the dashboard reads.
 * @typedef {object} SearchResult
 * @property {string} id
 * @property {string} name
 * @property {string | null} display_name
 * @property {'ollama' | 'huggingface'} source
 * @property {string | null} [description]
 * @property {number | null} [downloads]
 * @property {number | null} [pulls]
 * @property {number | null} [likes]
 * @property {string[]} [pullable_via]
 * @property {QuantVariant[]} [quant_variants]
 * @property {string[]} [sibling_repo_ids]
 */

/**
 * @typedef {object} SearchResponse
 * @property {SearchResult[]} results
 * @property {number} total
 * @property {boolean} has_more
 * @property {string} [warning]
 */

/**
 * A model's page in its registry (GET /api/models/details); the fields the dashboard reads.
 * @typedef {object} ModelDetails
 * @property {string | null} description
 * @property {string | null} pipeline_tag
 * @property {string | null} license
 * @property {string | null} url
 * @property {number | null} downloads
 * @property {number | null} pulls
 * @property {string[]} formats
 * @property {string[]} tags
 * @property {unknown} model_card
 * @property {string | null} readme_md  Markdown
 * @property {QuantVariant[]} quant_variants
 * @property {SearchResult[]} related_models
 * @property {string | null} pull_repo_id
 */

/**
 * A record of which any key, at any depth, may be missing: what the defensive readers take
 * (a page's copy before the first load, a test's few keys).
 * @template T
 * @typedef {{ [K in keyof T]?: T[K] extends object ? DeepPartial<T[K]> : T[K] }} DeepPartial
 */

/**
 * The reference to a model that unload, force-stop and delete send.
 * @typedef {{ provider: string, model: string, instance_id?: string | null }} ModelRef
 */

export {};
