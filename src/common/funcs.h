#pragma once
// Shared records and the one factory of XML documents.
#include <memory>
#include <string>

#include "xml/xml_document.h"

// One file entry of a generated manifest: its relative name and digest text, as written.
struct TFilesHashes {
  std::string Name;
  std::string Hash;
};

// A new document with the system's settings. With a file name of an existing file the
// document is loaded from it; nullptr when that file cannot be read or parsed. A missing
// file gives the new empty document.
std::unique_ptr<norv::xml::XmlDocument> CreateXmlDoc(const std::string& root_name = {},
                                                     const std::string& file_name = {});
