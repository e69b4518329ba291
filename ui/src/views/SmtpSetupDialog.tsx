// The modal with ready-made SMTP settings for common frameworks, each with a copy button.
import { useEffect, useRef, useState } from "preact/hooks";
import { CheckIcon, CloseIcon, CopyIcon } from "../icons";
import { Modal } from "./Modal";

export interface FrameworkSnippet {
  name: string;
  lang: string;
  config: (host: string, port: string) => string;
}

const lines = (...parts: string[]) => parts.join("\n");

export const frameworkSnippets: FrameworkSnippet[] = [
  {
    name: "Laravel",
    lang: "env",
    config: (host, port) =>
      lines(
        "MAIL_MAILER=smtp",
        `MAIL_HOST=${host}`,
        `MAIL_PORT=${port}`,
        "MAIL_USERNAME=null",
        "MAIL_PASSWORD=null",
        "MAIL_ENCRYPTION=null",
        'MAIL_FROM_ADDRESS="hello@example.com"',
        'MAIL_FROM_NAME="${APP_NAME}"',
      ),
  },
  {
    name: "Rails",
    lang: "ruby",
    config: (host, port) =>
      lines(
        "# config/environments/development.rb",
        "config.action_mailer.delivery_method = :smtp",
        "config.action_mailer.smtp_settings = {",
        `  address: "${host}",`,
        `  port: ${port}`,
        "}",
      ),
  },
  {
    name: "Django",
    lang: "python",
    config: (host, port) =>
      lines(
        "# settings.py",
        'EMAIL_BACKEND = "django.core.mail.backends.smtp.EmailBackend"',
        `EMAIL_HOST = "${host}"`,
        `EMAIL_PORT = ${port}`,
        "EMAIL_USE_TLS = False",
      ),
  },
  {
    name: "Nodemailer",
    lang: "javascript",
    config: (host, port) =>
      lines(
        "const transporter = nodemailer.createTransport({",
        `  host: "${host}",`,
        `  port: ${port},`,
        "  secure: false,",
        "});",
      ),
  },
  {
    name: "Next.js",
    lang: "env",
    config: (host, port) =>
      lines(`SMTP_HOST=${host}`, `SMTP_PORT=${port}`, "SMTP_USER=", "SMTP_PASS="),
  },
  {
    name: "Spring Boot",
    lang: "properties",
    config: (host, port) =>
      lines(
        "# application.properties",
        `spring.mail.host=${host}`,
        `spring.mail.port=${port}`,
        "spring.mail.properties.mail.smtp.auth=false",
        "spring.mail.properties.mail.smtp.starttls.enable=false",
      ),
  },
  {
    name: "Go",
    lang: "go",
    config: (host, port) =>
      lines(
        'import "net/smtp"',
        "",
        "func sendMail() error {",
        `    addr := "${host}:${port}"`,
        "    return smtp.SendMail(addr, nil,",
        '        "from@example.com",',
        '        []string{"to@example.com"},',
        '        []byte("Subject: Test\\r\\n\\r\\nHello!"),',
        "    )",
        "}",
      ),
  },
  {
    name: "PHP",
    lang: "php",
    config: (host, port) =>
      lines(
        "<?php",
        `$transport = (new Swift_SmtpTransport("${host}", ${port}));`,
        "$mailer = new Swift_Mailer($transport);",
      ),
  },
];

interface Props {
  open: boolean;
  onClose: () => void;
  smtpHost: string;
  smtpPort: string;
  /** Why SMTP is not listening, when it is not: the snippets then point at nothing. */
  notListening?: string | null;
}

export function SmtpSetupDialog({ open, onClose, smtpHost, smtpPort, notListening = null }: Props) {
  const [copiedIndex, setCopiedIndex] = useState<number | null>(null);
  const timers = useRef<Set<ReturnType<typeof setTimeout>>>(new Set());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
    };
  }, []);

  if (!open) return null;

  const copy = async (index: number, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return; // the button simply shows no change
    }
    setCopiedIndex(index);
    // Each copy's timer clears the indicator, on whichever card it is by then.
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopiedIndex(null);
    }, 1500);
    timers.current.add(timer);
  };

  return (
    <Modal label="SMTP Setup" onClose={onClose}>
        <div class="dialog-header">
          <div>
            <div class="dialog-title">SMTP Setup</div>
            <div class="dialog-subtitle">
              Point your app at{" "}
              <span class="dialog-address mono">
                {smtpHost}:{smtpPort}
              </span>
            </div>
            {notListening !== null ? (
              <div class="dialog-warning" role="alert">
                SMTP is not listening{notListening ? ` (${notListening})` : ""}: set{" "}
                <code class="mono">smtp_port</code> or start with{" "}
                <code class="mono">--smtp HOST:PORT</code>.
              </div>
            ) : null}
          </div>
          <button type="button" class="dialog-close" aria-label="Close" onClick={onClose}>
            <CloseIcon size={16} />
          </button>
        </div>
        <div class="dialog-body">
          {frameworkSnippets.map((snippet, index) => {
            const text = snippet.config(smtpHost, smtpPort);
            const copied = copiedIndex === index;
            return (
              <div class="snippet-card" key={snippet.name}>
                <div class="snippet-head">
                  <span class="snippet-name">{snippet.name}</span>
                  <button
                    type="button"
                    class={`copy-button${copied ? " copied" : ""}`}
                    onClick={() => void copy(index, text)}
                  >
                    {copied ? <CheckIcon size={12} /> : <CopyIcon size={12} />}
                    {copied ? "Copied!" : "Copy"}
                  </button>
                </div>
                <pre class="snippet-body" tabIndex={0} aria-label={`${snippet.name} settings`}>
                  {text}
                </pre>
              </div>
            );
          })}
        </div>
    </Modal>
  );
}
