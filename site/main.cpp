// The program's entry. (Filled in with the start page, the site handler and serveHelp.)
int main() { return 0; }
