// The records the program returns, as the page reads them. Address lists and headers arrive as
// JSON text inside a string and are parsed where they are shown.

export interface Inbox {
  id: string;
  name: string;
  address: string;
  email_count: number;
  unread_count: number;
}

export interface EmailSummary {
  id: string;
  inbox_id: string;
  from_name: string;
  from_address: string;
  subject: string;
  received_at: number;
  read: boolean;
  has_attachments: boolean;
  size_bytes: number;
}

export interface Email {
  id: string;
  inbox_id: string;
  read: boolean;
  subject: string;
  from_name: string;
  from_address: string;
  to_addresses: string;
  cc_addresses: string;
  bcc_addresses: string;
  received_at: number;
  html_body: string;
  text_body: string;
  raw_source: string;
  headers_json: string;
  spam_score: number | null;
  spam_report: string;
}

/** How a message came over SMTP; a field the session did not have is null. */
export interface SmtpSession {
  client: string | null;
  helo: string | null;
  port: number | null;
  /** Protocol and cipher, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384"; null in clear text. */
  tls: string | null;
  auth_mechanism: string | null;
  auth_user: string | null;
}

export interface AttachmentMeta {
  id: string;
  filename: string;
  content_type: string;
  size_bytes: number;
}

export type LinkStatus =
  | "pending"
  | "ok"
  | "redirect"
  | "client_error"
  | "server_error"
  | "unknown"
  | "timeout"
  | "dns_error"
  | "error";

export interface LinkCheck {
  id: string;
  url: string;
  status: LinkStatus | string;
  status_code: number | null;
  method: string | null;
  error_msg: string | null;
}

export interface Stats {
  total: number;
  unread: number;
}

export type ThemeMode = "light" | "system" | "dark";

/** Where SMTP listens, or that it does not and why ("port 1025 is in use"). */
export interface SmtpStatus {
  state: "starting" | "listening" | "not_listening";
  host: string;
  port: number;
  reason: string | null;
}

/** Every command the page calls, with its argument object and its result. */
export interface Commands {
  list_inboxes: { args: Record<string, never>; result: Inbox[] };
  create_inbox: { args: { name: string; address: string }; result: Inbox };
  delete_inbox: { args: { id: string }; result: null };
  list_emails: {
    args: { inboxId: string | null; limit: number; offset: number };
    result: EmailSummary[];
  };
  search_emails: { args: { query: string; inboxId: string | null }; result: EmailSummary[] };
  get_email: { args: { id: string }; result: Email | null };
  get_smtp_session: { args: { id: string }; result: SmtpSession | null };
  delete_email: { args: { id: string }; result: null };
  delete_all_emails: { args: { inboxId: string | null }; result: number };
  list_attachments: { args: { emailId: string }; result: AttachmentMeta[] };
  get_link_checks: { args: { emailId: string }; result: LinkCheck[] };
  get_stats: { args: Record<string, never>; result: Stats };
  get_setting: { args: { key: string }; result: string | null };
  update_setting: { args: { key: string; value: string }; result: null };
  /** The content as base64 text. */
  get_attachment_content: { args: { id: string }; result: string | null };
  export_email_eml: { args: { id: string }; result: string };
  /** The message as received, as base64 text. */
  export_email_raw: { args: { id: string }; result: string };
  sanitize_html: { args: { html: string; emailId?: string }; result: string };
  preview_document: { args: { html: string; emailId?: string }; result: string };
  run_link_check: { args: { emailId: string }; result: null };
  check_for_update: { args: Record<string, never>; result: string | null };
  download_and_install: { args: Record<string, never>; result: null };
  restart_app: { args: Record<string, never>; result: null };
  get_smtp_status: { args: Record<string, never>; result: SmtpStatus };
}

export type CommandName = keyof Commands;

export interface Events {
  "new-email": { email_id: string; inbox_id: string };
  update_progress: number;
  "smtp-status": SmtpStatus;
}

export type EventName = keyof Events;
