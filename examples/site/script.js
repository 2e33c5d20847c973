// Marks the page as scripted and shows when it was opened.
document.addEventListener("DOMContentLoaded", function () {
  document.documentElement.classList.add("scripted");
  var when = document.querySelector("#served-at .when");
  if (when) when.textContent = "at " + new Date().toLocaleTimeString();
});
