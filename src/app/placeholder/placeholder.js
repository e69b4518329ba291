// Lists the inboxes through the command API, to show the program answers.
const response = await fetch('/api/invoke/list_inboxes', {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: '{}',
});
for (const inbox of await response.json()) {
  const item = document.createElement('li');
  item.textContent = `${inbox.name}: ${inbox.email_count} messages (${inbox.unread_count} unread)`;
  document.getElementById('inboxes').append(item);
}
