// Hands generated content to the browser as a file download.

export function offerDownload(content: BlobPart, type: string, filename: string): void {
  const url = URL.createObjectURL(new Blob([content], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The click has started the download; the address is not needed any longer. Released on the
  // next task rather than synchronously, which some web views need to finish reading the blob.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
