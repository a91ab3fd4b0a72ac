// Preparing a template: the context's delimiters and the three function
// sets, in the order that lets the server's own functions win.
#include "lib/template_funcs/template_funcs.h"
#include "modules/fernihttp/templates/functions.h"
#include "modules/fernihttp/templates/template_context.h"

namespace ferni::fernihttp::templates {

namespace tmpl = lib::tmpl;

std::shared_ptr<tmpl::Template> TemplateContext::NewTemplate(std::string name) {
  auto t = std::make_shared<tmpl::Template>(std::move(name));
  tpl_ = t;
  if (config_ && config_->delimiters.size() == 2) t->Delims(config_->delimiters[0], config_->delimiters[1]);
  // Shared, not copied: the library is built once and never changes.
  t->Funcs(std::shared_ptr<const tmpl::FuncMap>(std::shared_ptr<const tmpl::FuncMap>(), &tmpl::TextFunctions()));
  for (const tmpl::FuncMap& m : CustomFuncs()) t->Funcs(m);
  t->Funcs(systemFunctions(*this));
  return t;
}

lib::Error TemplateContext::executeTemplateInBuffer(std::string name, std::string& buf) {
  std::shared_ptr<tmpl::Template> t = NewTemplate(std::move(name));
  // Parsed trees may refer to the text: keep it while they run.
  const std::string text = std::move(buf);
  buf.clear();
  if (lib::Error err = t->Parse(text)) return err;
  return t->Execute(buf, tmpl::Value(std::shared_ptr<const tmpl::Object>(shared_from_this())));
}

}  // namespace ferni::fernihttp::templates
