// The modal with ready-made SMTP settings for common frameworks, each with a copy button.
import { Fragment } from "preact";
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

/** Where the snippets put the CA's certificate: `quillmere cert` prints the real path. */
export const caPlaceholder = "/path/to/quillmere/tls/ca.pem";

/**
 * The same frameworks over TLS: STARTTLS on the STARTTLS port (1587 by default) or TLS from the
 * start on 1465, trusting the local CA, with the line that switches verification off instead.
 */
export const tlsSnippets: FrameworkSnippet[] = [
  {
    name: "Laravel with STARTTLS",
    lang: "env",
    config: (host, ca) =>
      lines(
        "MAIL_MAILER=smtp",
        `MAIL_HOST=${host}`,
        "MAIL_PORT=1587",
        "MAIL_ENCRYPTION=tls",
        "MAIL_USERNAME=dev",
        "MAIL_PASSWORD=any",
        `# trust the CA: SSL_CERT_FILE=${ca} php artisan serve`,
        "# or in config/mail.php: 'verify_peer' => false",
      ),
  },
  {
    name: "Rails with STARTTLS",
    lang: "ruby",
    config: (host, ca) =>
      lines(
        "config.action_mailer.smtp_settings = {",
        `  address: "${host}",`,
        "  port: 1587,",
        "  enable_starttls: true,",
        `  ca_file: "${ca}",`,
        '  # or openssl_verify_mode: "none",',
        "}",
      ),
  },
  {
    name: "Django with TLS",
    lang: "python",
    config: (host, ca) =>
      lines(
        `EMAIL_HOST = "${host}"`,
        "EMAIL_PORT = 1587",
        "EMAIL_USE_TLS = True  # or EMAIL_PORT = 1465 and EMAIL_USE_SSL = True",
        `# trust the CA: SSL_CERT_FILE=${ca} python manage.py runserver`,
      ),
  },
  {
    name: "Nodemailer with TLS",
    lang: "javascript",
    config: (host, ca) =>
      lines(
        "const transporter = nodemailer.createTransport({",
        `  host: "${host}",`,
        "  port: 1465,",
        "  secure: true, // or port: 1587, requireTLS: true",
        `  tls: { ca: fs.readFileSync("${ca}") }, // or { rejectUnauthorized: false }`,
        "});",
      ),
  },
  {
    name: "Spring Boot with STARTTLS",
    lang: "properties",
    config: (host, ca) =>
      lines(
        `spring.mail.host=${host}`,
        "spring.mail.port=1587",
        "spring.mail.properties.mail.smtp.starttls.enable=true",
        "spring.mail.properties.mail.smtp.starttls.required=true",
        `# trust the CA: keytool -importcert -file ${ca} -keystore quillmere.jks`,
        `# or trust the host unverified: spring.mail.properties.mail.smtp.ssl.trust=${host}`,
      ),
  },
  {
    name: "Go with STARTTLS",
    lang: "go",
    config: (host, ca) =>
      lines(
        `// SSL_CERT_FILE=${ca} go run .`,
        `auth := smtp.PlainAuth("", "dev", "any", "${host}")`,
        `err := smtp.SendMail("${host}:1587", auth, from, to, msg)`,
      ),
  },
  {
    name: "PHPMailer with TLS",
    lang: "php",
    config: (host, ca) =>
      lines(
        `$mail->Host = "${host}";`,
        "$mail->Port = 1587; // or 1465 with SMTPSecure = 'ssl'",
        "$mail->SMTPSecure = 'tls';",
        "$mail->SMTPAuth = true;",
        `$mail->SMTPOptions = ['ssl' => ['cafile' => '${ca}']];`,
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
          {[...frameworkSnippets, ...tlsSnippets].map((snippet, index) => {
            const tls = index >= frameworkSnippets.length;
            const text = tls ? snippet.config(smtpHost, caPlaceholder) : snippet.config(smtpHost, smtpPort);
            const copied = copiedIndex === index;
            return (
              <Fragment key={snippet.name}>
              {index === frameworkSnippets.length ? (
                <p class="dialog-note">
                  With TLS: STARTTLS on port 1587, TLS from the start on 1465.{" "}
                  <code class="mono">quillmere cert</code> prints the CA&apos;s path and how to trust it.
                </p>
              ) : null}
              <div class="snippet-card">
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
              </Fragment>
            );
          })}
        </div>
    </Modal>
  );
}
